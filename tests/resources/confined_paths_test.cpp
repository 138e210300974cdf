// The paths the web application names inside a granted folder: what a bounded relative path is, the
// device names that are never opened, and the open beneath a folder, which follows links that stay
// inside and refuses those that lead out, with the kernel's confined lookup and with the walk alike.
#include "resources/confined_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "resources/resource_test_support.h"
#include "support/test_support.h"

namespace qm::resources {
namespace {

using testing_support::error_of;

// Every refused path gets this one error, whatever rule it broke.
const CommandError kNotBounded("ui/invalid-target", "Expected a bounded relative directory path");

TEST(ConfinedPaths, BoundedRelativePaths) {
  // Starts with one piece and the loop adds 31 more, which makes 32, the deepest path accepted.
  const std::string deep_32 = [] {
    std::string p = "d";
    for (int i = 1; i < 32; ++i) p += "/d";
    return p;
  }();
  struct Case {
    std::string path;
    bool allow_empty;
    // Holds the returned text rather than a flag, because the result can differ from the input: an
    // empty path, where allowed, comes back as ".".
    std::optional<std::string> accepted;  // nullopt: refused
  };
  // The flag admits the empty path alone; a literal "." is refused even with it set. Dots matter
  // when they make up a whole piece, so "..x" and "x.." pass while ".." does not. The explicit
  // length 5 keeps the embedded NUL in the string; without it the literal would end at "nul" and
  // the control character would go untested.
  const std::vector<Case> cases = {
      {"", true, "."},
      {"", false, std::nullopt},
      {"a", false, "a"},
      {"a/b.txt", false, "a/b.txt"},
      {"ünïcode/名前", false, "ünïcode/名前"},
      {".hidden/..x/x..", false, ".hidden/..x/x.."},
      {deep_32, false, deep_32},
      {deep_32 + "/d", false, std::nullopt},  // 33 pieces
      {"a/", false, std::nullopt},            // an empty trailing piece
      {"/a", false, std::nullopt},
      {"a//b", false, std::nullopt},
      {".", true, std::nullopt},
      {"a/./b", false, std::nullopt},
      {"a/../b", false, std::nullopt},
      {"..", false, std::nullopt},
      {"a:b", false, std::nullopt},
      {"a\\b", false, std::nullopt},
      {"tab\there", false, std::nullopt},
      {std::string("nul\0x", 5), false, std::nullopt},
      {"del\x7F", false, std::nullopt},
      {"c1\xC2\x85", false, std::nullopt},  // U+0085
      {"\xC2\xA0ok", false, "\xC2\xA0ok"},  // U+00A0 is past the C1 block
      {"bad\xFF", false, std::nullopt},
      {std::string(4096, 'x'), false, std::string(4096, 'x')},
      {std::string(4097, 'x'), false, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_EQ(check_bounded_relative_path(c.path, c.allow_empty), *c.accepted) << c.path;
    } else {
      EXPECT_EQ(error_of([&] { check_bounded_relative_path(c.path, c.allow_empty); }), kNotBounded) << c.path;
    }
  }
}

TEST(ConfinedPaths, ReservedDeviceNames) {
  // Case is ignored and the text before the first dot decides, so "lpt9.tar.gz" is judged as
  // "lpt9" and "nul." as "nul". Superscript digits such as U+00B9 and U+00B3 count as digits.
  for (const char* name : {"nul", "NUL", "con", "Prn", "aux.log", "COM1.txt", "com0", "lpt9.tar.gz", "COM\xC2\xB9",
                           "lpt\xC2\xB3.x", "nul."}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  // Near misses: no digit, two digits, or a device name that is the extension rather than the
  // stem. U+00B4 directly follows superscript three and is not a digit.
  for (const char* name : {"null", "console", "com", "com10", "lpt", "com\xC2\xB4", ".nul", "a.nul", "nul x", "auxiliary",
                           "comx"}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}

// Each case below runs once per lookup on a freshly built tree, so both lookups must give the same
// answers.
class OpenBeneath : public ::testing::TestWithParam<BeneathLookup> {
 protected:
  OpenBeneath() {
    std::filesystem::create_directories(granted / "sub" / "deeper");
    std::filesystem::create_directories(dir.path() / "outside");
    std::ofstream(granted / "sub" / "deeper" / "file.txt") << "inside";
    std::ofstream(dir.path() / "outside" / "secret.txt") << "secret";
    // A relative target resolves from the folder holding the link, here granted/sub, not from the
    // granted folder.
    std::filesystem::create_symlink("deeper/file.txt", granted / "sub" / "link-inside");
    std::filesystem::create_symlink("../sub/deeper", granted / "sub" / "dir-link-inside");
    // Two steps up from granted/sub reach the folder that holds both granted and outside. The
    // target exists, so a refusal cannot be mistaken for a missing file.
    std::filesystem::create_symlink("../../outside/secret.txt", granted / "sub" / "link-outside");
    std::filesystem::create_symlink(dir.path() / "outside", granted / "absolute-link");
    std::filesystem::create_symlink((granted / "sub" / "deeper" / "file.txt").string(), granted / "absolute-inside");
    // Uses ".." but climbs no higher than the granted folder, so it must be followed.
    std::filesystem::create_symlink("sub/..", granted / "loop-to-root");
    std::filesystem::create_symlink("self", granted / "self");
    // Opened in the body, after the folders are made; a member initializer would run before they
    // exist.
    root = UniqueFd(::open(granted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  testing_support::TempDir dir;
  // Built from dir, which must therefore be declared first.
  std::filesystem::path granted = dir.path() / "granted";
  UniqueFd root;
};

TEST_P(OpenBeneath, LinksInsideAreFollowedAndLinksOutsideRefused) {
  const auto content = [&](const std::string& relative) {
    UniqueFd fd = open_beneath(root.get(), relative, O_RDONLY, GetParam());
    const testing::Bytes bytes = testing::read_rest(fd.get());
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(content("sub/deeper/file.txt"), "inside");
  EXPECT_EQ(content("sub/link-inside"), "inside");
  EXPECT_EQ(content("sub/dir-link-inside/file.txt"), "inside");
  EXPECT_EQ(content("loop-to-root/sub/deeper/file.txt"), "inside");

  UniqueFd folder = open_beneath(root.get(), ".", O_RDONLY | O_DIRECTORY, GetParam());
  EXPECT_GE(folder.get(), 0);
  UniqueFd through_link = open_beneath(root.get(), "loop-to-root", O_RDONLY | O_DIRECTORY, GetParam());
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(through_link.get(), &a), 0);
  ASSERT_EQ(::fstat(root.get(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "a link to the granted folder itself stays inside";

  // An absolute target is refused even when it names a place inside: a link must stay relative.
  const CommandError outside("fs/permission", "a path led outside of the filesystem");
  // The links are tried both as the last piece and, in "absolute-link/secret.txt", as a folder
  // along the way.
  for (const char* path : {"sub/link-outside", "absolute-link/secret.txt", "absolute-link", "absolute-inside"})
    EXPECT_EQ(error_of([&] { open_beneath(root.get(), path, O_RDONLY, GetParam()); }), outside) << path;

  EXPECT_EQ(error_of([&] { open_beneath(root.get(), "missing", O_RDONLY, GetParam()); }).code, "fs/not-found");
  // Using a regular file as a folder has no code of its own and comes back as "internal".
  EXPECT_EQ(error_of([&] { open_beneath(root.get(), "sub/deeper/file.txt/x", O_RDONLY, GetParam()); }).code, "internal");
  // The numbers in these messages are Linux errno values: 40 for a link loop, 20 for a
  // non-directory.
  EXPECT_EQ(error_of([&] { open_beneath(root.get(), "self", O_RDONLY, GetParam()); }).message,
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(error_of([&] { open_beneath(root.get(), "sub/deeper/file.txt", O_RDONLY | O_DIRECTORY, GetParam()); })
                .message,
            "Not a directory (os error 20)");
}

TEST_P(OpenBeneath, DeviceNamesAreNotFoundWithoutLookingAtTheDisk) {
  // These two files really exist, so a not-found answer can come only from their names.
  // "sub/aux.log" is not created and must fail identically, so the error does not reveal which
  // files are present.
  std::ofstream(granted / "sub" / "nul") << "a file of that name";
  std::ofstream(granted / "COM1.txt") << "another";
  const CommandError missing("fs/not-found", "No such file or directory (os error 2)");
  for (const char* path : {"sub/nul", "COM1.txt", "sub/aux.log"})
    EXPECT_EQ(error_of([&] { open_beneath(root.get(), path, O_RDONLY, GetParam()); }), missing) << path;
}

// The generator's suffix ends each test's name, as in "/Walk", so a failure shows which lookup
// gave it.
INSTANTIATE_TEST_SUITE_P(Lookups, OpenBeneath, ::testing::Values(BeneathLookup::kernel_or_walk, BeneathLookup::walk),
                         [](const auto& info) { return info.param == BeneathLookup::walk ? "Walk" : "Kernel"; });

}  // namespace
}  // namespace qm::resources
