/*
 * Checks that start-up reads the stored general settings and hands one flag, whether files stay
 * associated, to a callback. The fixture's callback records each flag, so a test sees both the
 * value and the number of calls. Errors from the settings, the database or the callback must reach
 * the caller.
 */
#include "desktop/desktop_preferences.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/settings_test_db.h"

namespace qm::desktop {
namespace {

using testing_support::error_of;

class DesktopPreferencesStartup : public testing_support::SettingsDb {
 protected:
  std::vector<bool> synced;
  FileAssociationStartupSync sync = [this](bool file_associations) { synced.push_back(file_associations); };
};

TEST_F(DesktopPreferencesStartup, NoStoredSettingsKeepTheFileAssociations) {
  load_desktop_preferences_at_startup(conn, sync);
  EXPECT_EQ(synced, std::vector<bool>{true});
}

TEST_F(DesktopPreferencesStartup, StoredPreferenceIsHandedToTheSynchronisation) {
  put_raw("quire-mark-general-settings", R"({"launchAtStartup":true,"fileAssociations":false,"theme":"x"})");
  load_desktop_preferences_at_startup(conn, sync);
  EXPECT_EQ(synced, std::vector<bool>{false});
}

TEST_F(DesktopPreferencesStartup, FailuresStopStartUpBeforeAnySynchronisation) {
  // Valid JSON of the wrong kind is refused, not taken as missing settings, which would give the
  // default true.
  put_raw("quire-mark-general-settings", "[]");
  const CommandError invalid = error_of([&] { load_desktop_preferences_at_startup(conn, sync); });
  EXPECT_EQ(invalid.code, "plugin/invalid-argument");
  EXPECT_EQ(invalid.message, "General settings must be an object");

  // Now the read itself fails. The check of synced at the end covers both failures.
  conn.exec("DROP TABLE app_kv");
  const CommandError db_error = error_of([&] { load_desktop_preferences_at_startup(conn, sync); });
  EXPECT_EQ(db_error.code, "db/error");
  EXPECT_EQ(db_error.message, "no such table: app_kv");
  EXPECT_TRUE(synced.empty());
}

TEST_F(DesktopPreferencesStartup, SynchronisationFailureIsReturned) {
  const CommandError err = error_of([&] {
    load_desktop_preferences_at_startup(conn, [](bool) { throw CommandError("internal", "registry unavailable"); });
  });
  EXPECT_EQ(err.code, "internal");
  EXPECT_EQ(err.message, "registry unavailable");
}

}  // namespace
}  // namespace qm::desktop
