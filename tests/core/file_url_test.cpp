// How a location the page hands over is read: paths as they stand, "file:" URLs converted, every other
// URL refused with the desktop's own words.
#include "core/file_url.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(FileLocation, PathsStandUrlsConvertOrAreRefused) {
  struct Case {
    std::string_view location;
    std::expected<std::string, std::string_view> want;
  } cases[] = {
      {"/books/a.epub", "/books/a.epub"},
      {"relative/a.epub", "relative/a.epub"},
      {"C:\\Books\\a.epub", "C:\\Books\\a.epub"},  // a one-letter scheme is a drive letter
      {"file:///books/a%20b.epub", "/books/a b.epub"},
      {"FILE://localhost/books/a.epub", "/books/a.epub"},
      {"https://example.org/a.epub", std::unexpected(kUrlNotAFileText)},
      {"x-app+1.2://thing", std::unexpected(kUrlNotAFileText)},
      {"file://server/a.epub", std::unexpected(kInvalidFileUrlText)},
      {"file:///a%zz.epub", std::unexpected(kInvalidFileUrlText)},
      {"1ab:/not-a-scheme", "1ab:/not-a-scheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_location_to_path(c.location), c.want) << c.location;
}

}  // namespace
}  // namespace qm
