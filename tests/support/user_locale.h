// UserLocale: the process under a user's locale for a scope, as the window host runs once GTK has set it
// from the environment at start: what setlocale(LC_ALL, "") does under LC_ALL=<name> is setlocale(LC_ALL,
// "<name>"), which this does without touching the environment (the application's threads may read it
// meanwhile, and setenv is not safe against a getenv at the same time; a child started with the locale is
// given LC_ALL in its own environment). The locale as it was when it goes. The locales of kUserLocales are
// made by scripts/setup: one that is missing, or one that words system errors no differently from the C
// locale (its translations missing), fails the test rather than letting it pass unseen. The locale is the
// process's: one at a time, from the test's thread. expect_text_under_every_user_locale checks a text made
// under each of them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace qm::testing_support {

// Two whose charset is not UTF-8 and a German UTF-8 one.
inline constexpr std::array<const char*, 3> kUserLocales = {"tr_TR.ISO-8859-9", "ja_JP.EUC-JP", "de_DE.UTF-8"};

class UserLocale {
 public:
  explicit UserLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
    if (std::setlocale(LC_ALL, name) == nullptr) {
      ADD_FAILURE() << "the locale " << name << " is missing: scripts/setup generates it";
    } else if (std::string_view(std::strerror(ENOENT)) == "No such file or directory") {
      // The C library's translations of its messages, one file a language ("de" of "de_DE.UTF-8").
      const std::string_view language = std::string_view(name).substr(0, std::string_view(name).find('_'));
      ADD_FAILURE() << "the locale " << name << " words system errors as the C locale does: /usr/share/locale/"
                    << language << "/LC_MESSAGES/libc.mo is missing (the package libc-l10n holds it, unless a "
                    << "path-exclude of dpkg's settings in /etc/dpkg/dpkg.cfg.d/ leaves /usr/share/locale out)";
    } else {
      active_ = true;
    }
  }
  ~UserLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  UserLocale(const UserLocale&) = delete;
  UserLocale& operator=(const UserLocale&) = delete;

  // Whether the process now runs under it.
  bool active() const { return active_; }

 private:
  std::string previous_;
  bool active_ = false;
};

// What `text` gives is `expected` under the C locale and again under each of kUserLocales, valid UTF-8.
inline void expect_text_under_every_user_locale(const std::function<std::string()>& text, const std::string& expected) {
  EXPECT_EQ(text(), expected) << "under the C locale";
  for (const char* name : kUserLocales) {
    SCOPED_TRACE(name);
    const UserLocale locale(name);
    ASSERT_TRUE(locale.active());
    const std::string under_it = text();
    EXPECT_EQ(under_it, expected);
    EXPECT_TRUE(is_valid_utf8(under_it)) << under_it;
  }
}

}  // namespace qm::testing_support
