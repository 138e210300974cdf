// The stored theme of start-up: the two words, a skin reference with its polarity, and everything that
// gives none.
#include "settings/app_theme.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/test_support.h"

namespace qm::settings {
namespace {

using testing_support::TempDir;

TEST(AppTheme, ThemeSettings) {
  // A plain theme must be exactly "dark" or "light". Any other reference needs the skin row too:
  // "plugin:paper" gives "dark" only when the skin's ref is also "plugin:paper" and its polarity
  // is "dark"; a different ref, an unknown polarity or no skin row gives no theme.
  struct Case {
    const char* settings;  // nullptr: no row
    const char* skin;
    std::optional<std::string> theme;
  } cases[] = {
      {R"({"theme":"dark"})", nullptr, "dark"},
      {R"({"theme":"light"})", nullptr, "light"},
      {R"({"theme":"Dark"})", nullptr, std::nullopt},
      {R"({"theme":"sepia"})", nullptr, std::nullopt},
      {R"({"theme":5})", nullptr, std::nullopt},
      {R"(["dark"])", nullptr, std::nullopt},
      {"not json", nullptr, std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {R"({"theme":"plugin:paper"})", R"({"ref":"plugin:paper","polarity":"dark"})", "dark"},
      {R"({"theme":"plugin:paper"})", R"({"ref":"plugin:paper","polarity":"light"})", "light"},
      {R"({"theme":"plugin:paper"})", R"({"ref":"plugin:paper","polarity":"dim"})", std::nullopt},
      {R"({"theme":"plugin:paper"})", R"({"ref":"plugin:other","polarity":"dark"})", std::nullopt},
      {R"({"theme":"plugin:paper"})", nullptr, std::nullopt},
  };
  TempDir dir;
  db::OpenedDatabase db = db::open_database(dir.path());
  for (const auto& c : cases) {
    // The cases share one database, so a skin row left from the case before could otherwise supply
    // a polarity.
    db.connection.exec("DELETE FROM app_kv");
    // A null value writes nothing, which is how a case expresses a missing row as opposed to a row
    // with unusable text.
    auto put = [&](const char* key, const char* value) {
      if (!value) return;
      auto s = db.connection.prepare("INSERT INTO app_kv (key, value_json, updated_at) VALUES (?1, ?2, 'x')");
      s.bind(1, key).bind(2, value).run();
    };
    put("quire-mark-app-settings", c.settings);
    put("quire-mark-app-skin", c.skin);
    EXPECT_EQ(read_app_theme_settings(db.connection), c.theme) << (c.settings ? c.settings : "(none)");
  }
}

}  // namespace
}  // namespace qm::settings
