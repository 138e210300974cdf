// The identity reads' listed memories: an identity snapshot stops at a vanished memory, a maintenance
// pass skips it, and a reader's own failure stops both.
#include "assistant/listed_memories.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support/listed_row_table.h"
#include "support/test_support.h"

namespace qm::assistant {
namespace {

using testing_support::error_of;
using testing_support::ListedRowTable;

TEST(ListedMemories, VanishedMemoriesStopOrAreSkipped) {
  const ListedRowTable table{{{1, "one"}, {3, "three"}}};
  const std::vector<int> gap = {1, 2, 3};
  const auto identity = error_of([&] { identity_source_rows(std::span<const int>(gap), table); });
  EXPECT_EQ(identity.code, "internal");
  EXPECT_EQ(identity.message, "Identity source disappeared inside its snapshot");

  // Maintenance works on the first and the third when the second was deleted in the meantime.
  EXPECT_EQ(memory_maintenance_rows(std::span<const int>(gap), table), (std::vector<std::string>{"one", "three"}));
  // A reader's own failure stops every list, the skipping one too.
  const auto failing = [](const int&) -> std::optional<std::string> { throw CommandError("db/error", "broken"); };
  EXPECT_EQ(error_of([&] { memory_maintenance_rows(std::span<const int>(gap), failing); }).message, "broken");
}

}  // namespace
}  // namespace qm::assistant
