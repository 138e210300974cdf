/*
 * Exercises launch at login, first with real autostart files below a temporary folder, then with a
 * scripted manager and registry. A synchronised settings write reads the registration, changes it
 * if needed and reads it back, and only then runs the database write. When a later step fails, the
 * earlier ones are undone. The fixture counts changes, database writes and notifications, so the
 * tests can tell a step that was undone from one never reached.
 */
#include "desktop/desktop_startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/command_error.h"
#include "core/files.h"
#include "core/log.h"
#include "support/scripted_registry.h"
#include "support/scripted_startup_manager.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::desktop {
namespace {

using testing_support::expect_error;

TEST(XdgAutostartTest, RegistrationRoundTripsThroughTheAutostartFile) {
  testing::TempDir dir;
  // The user's folder comes first, then the list of session-wide ones. The space in the program's
  // path is why the Exec value must be quoted.
  XdgAutostartManager m(dir.path() / "config", {dir.path() / "system"}, "com.quiremark.app", "Quiremark",
                        "/opt/Quire mark/bin/quiremark");
  EXPECT_EQ(m.entry_path(), dir.path() / "config" / "autostart" / "com.quiremark.app.desktop");
  EXPECT_FALSE(read_startup_registration(m));
  change_startup_registration(m, true);
  EXPECT_TRUE(read_startup_registration(m));
  EXPECT_EQ(read_file(m.entry_path()),
            "[Desktop Entry]\nType=Application\nName=Quiremark\nExec=\"/opt/Quire mark/bin/quiremark\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  change_startup_registration(m, false);
  EXPECT_FALSE(read_startup_registration(m));
  EXPECT_FALSE(std::filesystem::exists(m.entry_path()));
  change_startup_registration(m, false);  // unregistering twice is fine

  // A session-wide entry of the same name counts until a user entry masks it.
  std::filesystem::create_directories(dir.path() / "system" / "autostart");
  write_file_atomic(dir.path() / "system" / "autostart" / "com.quiremark.app.desktop",
                    std::string_view("[Desktop Entry]\nType=Application\nExec=quiremark\n"));
  EXPECT_TRUE(read_startup_registration(m));
  // The session-wide entry stays where it is, so switching off writes a user entry with
  // Hidden=true over it. Deleting the user entry alone would let the other count again.
  change_startup_registration(m, false);
  EXPECT_FALSE(read_startup_registration(m));
  EXPECT_NE(read_file(m.entry_path()).find("Hidden=true"), std::string::npos);
  change_startup_registration(m, true);
  EXPECT_TRUE(read_startup_registration(m));

  // An entry switched off by the desktop's own settings is reported as off.
  write_file_atomic(m.entry_path(), std::string_view("[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n"));
  EXPECT_FALSE(desktop_startup_enabled(m));
}

TEST(XdgAutostartTest, ExecValueIsQuotedAndEscaped) {
  EXPECT_EQ(desktop_entry_exec("/a b/q"), "\"/a b/q\"");
  // Two escapings apply in turn: quoting puts a backslash before each dollar, backquote, quote and
  // backslash, then each backslash is doubled for the file's string values. A dollar thus gets two
  // backslashes and a single backslash becomes four. The percent sign is doubled because it starts
  // a field code in Exec.
  EXPECT_EQ(desktop_entry_exec("/a$b`c\"d\\e%f"), "\"/a\\\\$b\\\\`c\\\\\"d\\\\\\\\e%%f\"");
}

// A file where the autostart folder or one of its parents should be: the folder is made as every folder of
// the program is, so a file at its own place is a taken name.
TEST(XdgAutostartTest, ManagerFailuresCarryTheirContext) {
  const struct {
    const char* file;  // below the temporary folder
    const char* message;
  } cases[] = {
      {"config", "Changing startup registration: Not a directory (os error 20)"},
      {"config/autostart", "Changing startup registration: File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempDir dir;
    // For config/autostart this makes the config folder that the file sits in; for config the
    // parent is the temporary folder itself.
    std::filesystem::create_directories((dir.path() / c.file).parent_path());
    write_file_atomic(dir.path() / c.file, std::string_view("a file, not a directory"));
    XdgAutostartManager m(dir.path() / "config", {}, "com.quiremark.app", "Quiremark", "/q");
    expect_error([&] { change_startup_registration(m, true); }, "settings/unavailable", c.message);
  }
  ScriptedStartupManager s;
  s.read_failure = "bus closed";
  expect_error([&] { read_startup_registration(s); }, "settings/unavailable", "Reading startup registration: bus closed");
}

// ---- synchronised writes ---------------------------------------------------------------------------

struct SyncFixture : ::testing::Test {
  ScriptedStartupManager manager;
  ScriptedRegistry registry;
  NotificationCounter notes;
  // Built from registry and notes, so it has to be declared after them: members are initialised in
  // the order of declaration.
  AssociationEnvironment env{registry, notes, [] { return std::filesystem::path("/opt/quiremark/quiremark"); },
                             "com.quiremark.app", "Quiremark"};
  ExternalOpenQueue queue;
  int db_writes = 0;
  DatabaseWrite ok_write = [this] { ++db_writes; };
  // Counts before it throws, so a write that was tried and failed differs from one never reached.
  DatabaseWrite failing_write = [this] {
    ++db_writes;
    throw new_app_error("db/error", "disk I/O error");
  };
};

TEST_F(SyncFixture, UnchangedLaunchAtLoginNeverCallsTheChangeOperation) {
  // Launch is off and stays off in both calls; only the association flag differs. The database
  // write and the notification still happen for each.
  set_kv_with_startup_sync(manager, env, queue, false, true, false, ok_write);
  set_kv_with_startup_sync(manager, env, queue, false, false, false, ok_write);
  EXPECT_EQ(manager.changes, 0);
  EXPECT_EQ(db_writes, 2);
  EXPECT_EQ(notes.count(), 2);
}

TEST_F(SyncFixture, SwitchingOnThenFailingTheDatabaseWritePutsEverythingBack) {
  const auto before = registry.snapshot(RegistryRoot::CurrentUser);
  expect_error([&] { set_kv_with_startup_sync(manager, env, queue, true, true, false, failing_write); }, "db/error",
               "disk I/O error");
  EXPECT_FALSE(manager.enabled);
  // One change switches launch on and the second puts it back after the failed write.
  EXPECT_EQ(manager.changes, 2);
  EXPECT_EQ(registry.snapshot(RegistryRoot::CurrentUser), before);
  EXPECT_EQ(db_writes, 1);
}

TEST_F(SyncFixture, ManagerThatKeepsItsStateIsReported) {
  // The manager takes the request without acting on it. The read-back notices, and neither the
  // registry nor the database is touched.
  manager.keep_state = true;
  expect_error([&] { set_kv_with_startup_sync(manager, env, queue, true, true, false, ok_write); },
               "settings/unavailable", "Startup registration did not retain the requested state");
  EXPECT_EQ(db_writes, 0);
  EXPECT_EQ(registry.calls(RegistryOp::Set), 0);

  // The read-back after putting it back disagrees as well: both errors in the combined message.
  manager.keep_state = false;
  manager.enabled = false;
  // Makes both the change and its undoing fail. It starts with state true, read as off; enabling
  // leaves it true, still read as off, which is the first error. The rollback sets it false, read
  // as on, which is the second.
  struct Stuck : StartupManager {
    bool state = false;
    bool is_enabled() override { return !state; }  // always reports the opposite of the last request
    void enable() override { state = true; }
    void disable() override { state = false; }
  } stuck;
  stuck.state = true;  // reads false now
  // Has to exist before the call, as it collects the records logged from here on.
  log::Capture capture;
  const std::string not_retained = "[settings/unavailable] Startup registration did not retain the requested state";
  expect_error([&] { set_kv_with_startup_sync(stuck, env, queue, true, true, false, ok_write); }, "settings/unavailable",
               "Startup setting failed (" + not_retained + "); OS rollback also failed (" + not_retained +
                   "); query actual state before retrying");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::desktop_startup");
  EXPECT_EQ(records[0].message,
            "Startup registration compensation failed: " + not_retained + "; original failure: " + not_retained);
}

TEST_F(SyncFixture, FirstReadFailureRefusesTheWrite) {
  // Without the starting state there would be nothing to return to, so the write ends before any
  // change.
  manager.read_failure = "denied";
  expect_error([&] { set_kv_with_startup_sync(manager, env, queue, true, true, false, ok_write); },
               "settings/unavailable", "Reading startup registration: denied");
  EXPECT_EQ(manager.changes, 0);
  EXPECT_EQ(db_writes, 0);
}

TEST_F(SyncFixture, WipeOrRemovalSwitchesLaunchOffAndWithdrawsTheGrant) {
  manager.enabled = true;
  // Leaves a policy and a waiting path in the queue, so that the wipe has something to withdraw.
  queue.state.with([](ExternalOpenFields& f) {
    set_external_file_policy(f, true, false);
    f.paths.push_back("/a.epub");
  });
  const auto epoch = queue.state.with([](auto& f) { return f.epoch; });
  // The wipe's effective preferences are the defaults: launch off, associations on, removed.
  wipe_all_data_with_startup_sync(manager, env, queue, false, true, true, [&] {
    EXPECT_FALSE(manager.enabled);  // the registration is gone before the database work starts
    ++db_writes;
  });
  EXPECT_EQ(db_writes, 1);
  queue.state.with([&](ExternalOpenFields& f) {
    // Only a difference in the epoch is required, not a certain step. The waiting path is gone,
    // and the policy is Accepting, in line with associations being on by default.
    EXPECT_NE(f.epoch, epoch);
    EXPECT_TRUE(f.paths.empty());
    EXPECT_EQ(f.policy, ExternalFilePolicy::Accepting);
  });
}

}  // namespace
}  // namespace qm::desktop
