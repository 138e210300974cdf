// The job page's re-read of its listed ids: a vanished job stops the page.
#include "plugin_data/durable_jobs.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support/listed_row_table.h"
#include "support/test_support.h"

namespace qm::plugin_data {
namespace {

using testing_support::error_of;
using testing_support::ListedRowTable;

TEST(JobPageRows, AVanishedJobStopsThePage) {
  const ListedRowTable table{{{1, "one"}, {3, "three"}}};
  const std::vector<int> all = {1, 3};
  const std::vector<int> gap = {1, 2, 3};
  EXPECT_EQ(job_page_rows(std::span<const int>(all), table), (std::vector<std::string>{"one", "three"}));

  const auto job = error_of([&] { job_page_rows(std::span<const int>(gap), table); });
  EXPECT_EQ(job.code, "jobs/invalid-plan");
  EXPECT_EQ(job.message, "Job page lost its row");
}

}  // namespace
}  // namespace qm::plugin_data
