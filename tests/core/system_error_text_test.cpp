// The texts made of system errors under a user's locale, as the window host runs once GTK has set it:
// the engine's own (io_error_text and the mappings), the standard library's (std::system_error and
// std::filesystem::filesystem_error texts), Boost's and libzip's for a system error are the C locale's
// words, valid UTF-8 whatever the locale's charset, and the thread that borrowed the C locale's messages
// gives them back.
#include "core/system_error_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <langinfo.h>

#include <boost/system/system_error.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "core/command_error.h"
#include "core/zip_archive.h"
#include "support/temp_dir.h"
#include "support/user_locale.h"

namespace qm {
namespace {

using testing_support::TempDir;
using testing_support::UserLocale;

// The text a standard-library exception carries, through the helper every catch of one uses.
template <class F>
std::string thrown_text(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return exception_text(e);
  }
  return "<nothing thrown>";
}

TEST(SystemErrorText, IsTheCLocalesUnderEveryUserLocale) {
  TempDir dir;
  const auto missing = dir.path() / "missing.epub";
  const auto plain = dir.path() / "plain.txt";
  { std::ofstream(plain) << "not a zip"; }
  const struct {
    const char* what;
    std::function<std::string()> text;
    std::string expected;
  } cases[] = {
      {"the engine's text of an errno", [] { return io_error_text(std::error_code(ENOENT, std::system_category())); },
       "No such file or directory (os error 2)"},
      {"the same for the generic category",
       [] { return io_error_text(std::error_code(ENOSPC, std::generic_category())); },
       "No space left on device (os error 28)"},
      {"a mapped errno", [] { return map_errno(EACCES).message; }, "Permission denied (os error 13)"},
      {"an errno alone", [] { return system_error_message(ENOTDIR); }, "Not a directory"},
      {"a std::system_error",
       [] {
         return thrown_text(
             [] { throw std::system_error(std::error_code(ENOSPC, std::system_category()), "blob write session"); });
       },
       "blob write session: No space left on device"},
      {"a filesystem_error", [&] { return thrown_text([&] { (void)std::filesystem::file_size(missing); }); },
       "filesystem error: cannot get file size: No such file or directory [" + missing.string() + "]"},
      {"Boost's own system_error, reworded as the loopback listener's catch does",
       [] {
         const boost::system::system_error e(
             boost::system::error_code(EADDRINUSE, boost::system::system_category()), "listen");
         return with_own_words(e.what(), e.code().message(), system_error_message(e.code().value()));
       },
       "listen: Address already in use"},
      {"libzip's text of a system error",
       [&] {
         // A descriptor open for writing only: libzip's own open of it fails with the errno it met.
         auto archive = ZipArchive::open(UniqueFd(::open(plain.c_str(), O_WRONLY | O_CLOEXEC)));
         return archive ? std::string("<opened>") : archive.error();
       },
       "Can't open file: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::expect_text_under_every_user_locale(c.text, c.expected);
  }
}

// A library that words an errno itself (libzip, curl) is called with the C locale's messages; the rest of
// the thread's locale stays (curl reads a host name in the charset of LC_CTYPE), other threads keep theirs,
// and the thread has its own back after.
TEST(SystemErrorText, AMessagesScopeHoldsForItsThreadAloneAndGivesItsLocaleBack) {
  const UserLocale locale("tr_TR.ISO-8859-9");
  ASSERT_TRUE(locale.active());
  const std::string turkish = std::strerror(ENOENT);
  {
    const CMessagesScope scope;
    EXPECT_STREQ(std::strerror(ENOENT), "No such file or directory");
    EXPECT_STREQ(::nl_langinfo(CODESET), "ISO-8859-9");
    EXPECT_EQ(std::async(std::launch::async, [] { return std::string(std::strerror(ENOENT)); }).get(), turkish);
  }
  EXPECT_EQ(std::strerror(ENOENT), turkish);
}

}  // namespace
}  // namespace qm
