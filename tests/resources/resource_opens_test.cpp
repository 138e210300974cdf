// Opening a picked file: what counts as a regular file once links are followed, and the refusal of the
// application's own files whatever the path that leads to them.
#include "resources/resource_opens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "resources/resource_test_support.h"
#include "support/test_support.h"

namespace qm::resources {
namespace {

using testing_support::error_of;

// Builds a data directory and a folder of picked files side by side, then opens paths that reach
// one from the other.
TEST(ResourceOpens, NativeFiles) {
  testing_support::TempDir dir;
  const auto root = dir.path();
  const auto data = root / "data";
  std::filesystem::create_directories(data / "blobs");
  std::filesystem::create_directories(root / "picked" / "folder");
  std::ofstream(data / "quire-mark.db") << "db";
  std::ofstream(data / "blobs" / "bookfile%3Ab1") << "book";
  std::ofstream(root / "picked" / "book.epub") << "picked";
  // Without the fifo its case would report a missing file instead of an irregular one, so the test
  // stops here if it cannot be made.
  ASSERT_EQ(::mkfifo((root / "picked" / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(root / "picked" / "book.epub", root / "picked" / "link-to-book");
  std::filesystem::create_symlink(data / "quire-mark.db", root / "picked" / "link-to-db");
  // Behind this link the book file is itself no link, so a check of the last path component alone
  // would not see that it lies in the data directory.
  std::filesystem::create_directory_symlink(data, root / "picked" / "link-to-data");
  std::filesystem::create_symlink(root / "picked" / "gone", root / "picked" / "dangling");

  for (const char* name : {"book.epub", "link-to-book"}) {
    UniqueFd file = open_native_file(root / "picked" / name, data);
    // The content shows that the descriptor is on the linked file itself, ready to be read from
    // its start.
    EXPECT_EQ(testing::read_rest(file.get()), testing::bytes_of("picked")) << name;
  }

  const CommandError not_regular("ui/invalid-target", "Resource must be a regular file");
  const CommandError inside("ui/invalid-target", "Resource path lies inside the application data directory");
  // Error 2 is ENOENT. A link to nothing and an empty path give it just as a missing name does.
  const CommandError missing("fs/not-found", "No such file or directory (os error 2)");
  struct Case {
    std::filesystem::path path;
    CommandError expected;
  };
  // The path with ".." does not begin with the data directory as text, so it is caught only once
  // the path is resolved.
  const std::vector<Case> cases = {
      {root / "picked" / "folder", not_regular},
      {root / "picked" / "fifo", not_regular},  // refused without waiting for a writer
      {"/dev/null", not_regular},
      {data / "quire-mark.db", inside},
      {root / "picked" / "link-to-db", inside},
      {root / "picked" / "link-to-data" / "blobs" / "bookfile%3Ab1", inside},
      {root / "picked" / ".." / "data" / "quire-mark.db", inside},
      {root / "picked" / "nothing", missing},
      {root / "picked" / "dangling", missing},
      {"", missing},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { open_native_file(c.path, data); }), c.expected) << c.path;
}

}  // namespace
}  // namespace qm::resources
