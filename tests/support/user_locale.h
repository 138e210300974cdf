// UserLocale: the process under a user's locale for a scope, as the window host runs once GTK has set it
// from the environment at start (LC_ALL given, then setlocale(LC_ALL, "")); the locale and LC_ALL as they
// were when it goes. The locales of kUserLocales are made by scripts/setup: one that is missing, or one
// that words system errors no differently from the C locale (its translations missing), fails the test
// rather than letting it pass unseen. The locale is the process's: one at a time, from the test's thread.
// expect_text_under_every_user_locale checks a text made under each of them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace qm::testing_support {

// Two whose charset is not UTF-8 and a German UTF-8 one.
inline constexpr std::array<const char*, 3> kUserLocales = {"tr_TR.ISO-8859-9", "ja_JP.EUC-JP", "de_DE.UTF-8"};

class UserLocale {
 public:
  explicit UserLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
    if (const char* v = std::getenv("LC_ALL")) saved_env_ = v;
    ::setenv("LC_ALL", name, 1);
    if (std::setlocale(LC_ALL, "") == nullptr) {
      ADD_FAILURE() << "the locale " << name << " is missing: scripts/setup generates it";
    } else if (std::string_view(std::strerror(ENOENT)) == "No such file or directory") {
      ADD_FAILURE() << "the locale " << name << " words system errors as the C locale does (package libc-l10n)";
    } else {
      active_ = true;
    }
  }
  ~UserLocale() {
    std::setlocale(LC_ALL, previous_.c_str());
    if (saved_env_) {
      ::setenv("LC_ALL", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("LC_ALL");
    }
  }
  UserLocale(const UserLocale&) = delete;
  UserLocale& operator=(const UserLocale&) = delete;

  // Whether the process now runs under it.
  bool active() const { return active_; }

 private:
  std::string previous_;
  std::optional<std::string> saved_env_;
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
