/*
 * Tests how the app registers itself as a handler for book files in the Windows registry, using a
 * scripted registry and, at the end, a file-backed one. Planning only reads: it yields an ordered
 * list of changes, each with the data it expects to find and the data it wants. Applying checks,
 * writes and checks again for each change, then notifies and runs the commit step. If something
 * fails, the written changes are put back from last to first. The ownership marker and the
 * expected previous data protect entries that belong to other programs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/command_error.h"
#include "core/log.h"
#include "desktop/file_association_apply.h"
#include "desktop/file_association_catalog.h"
#include "desktop/file_association_plan.h"
#include "desktop/registry.h"
#include "support/scripted_registry.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::desktop {
namespace {

constexpr auto kUser = RegistryRoot::CurrentUser;
constexpr auto kMachine = RegistryRoot::LocalMachine;
const std::string kExe = "/opt/quiremark/quiremark";
// The application identifier with .Book added. This is the class key that the app claims with its
// marker.
const std::string kProgId = "com.quiremark.app.Book";

AssociationIdentity identity() { return validate_file_association("com.quiremark.app", "Quiremark", kExe); }

// Plans name keys relative to the classes branch, while the registry objects take complete paths,
// so direct access has to add the prefix.
std::string full(std::string_view key) { return std::string(kClassesPrefix) + std::string(key); }

void put(ScriptedRegistry& reg, RegistryRoot root, std::string_view key, std::string_view name, std::string data) {
  // raw_set() does not count as a Set call, so a test can stage another program's edit and still
  // count the writes made by the code under test.
  reg.raw_set(root, full(key), std::string(name), RegistryValue::text(std::move(data)));
}
std::optional<std::string> get(ScriptedRegistry& reg, std::string_view key, std::string_view name = "") {
  // Looks in the per-user branch only and drops the type. An empty string means the value exists
  // without data, nullopt that it is absent; the expectations below depend on that difference.
  auto v = reg.peek(kUser, full(key), std::string(name));
  return v ? std::optional<std::string>(v->data) : std::nullopt;
}

// The commit step does nothing, so an error from here comes from the registry work.
void apply_plan(ScriptedRegistry& reg, NotificationCounter& n, const AssociationPlan& plan) {
  apply_file_associations(reg, n, plan, [] {});
}

// An earlier installer's per-format class pointing at the running executable.
void put_legacy_class(ScriptedRegistry& reg, RegistryRoot root, const std::string& cls,
                      std::string command = "\"" + kExe + "\" \"%1\"", std::string icon = "\"" + kExe + "\",0",
                      std::string verb = "Open with Quiremark") {
  // These five values make up a legacy class. Command, icon and verb text are parameters because
  // ownership is judged by them; the other two stay fixed.
  put(reg, root, cls, "", "legacy");
  put(reg, root, cls + "\\shell", "", "open");
  put(reg, root, cls + "\\shell\\open", "", verb);
  put(reg, root, cls + "\\shell\\open\\command", "", command);
  put(reg, root, cls + "\\DefaultIcon", "", icon);
}

using testing_support::expect_error;

TEST(AssociationCatalogTest, EmbeddedCatalogHasTheNineRowsInOrder) {
  const auto rows = load_association_catalog();
  ASSERT_EQ(rows.size(), 9u);
  std::vector<std::string> classes;
  std::size_t extensions = 0;
  for (const auto& r : rows) {
    classes.push_back(r.legacy_class);
    extensions += r.extensions.size();
  }
  // The order matters because plans follow it, from .epub first to .xhtml last.
  EXPECT_EQ(classes, (std::vector<std::string>{"EPUB", "MOBI", "AZW", "FB2", "CBZ", "CBR", "PDF", "TXT", "HTML"}));
  // A full plan adds one entry for each extension, which is where the 16 in the plan tests comes
  // from.
  EXPECT_EQ(extensions, 16u);
  EXPECT_EQ(rows[2], (FileAssociationEntry{{"azw3", "azw", "kf8"}, "AZW", "application/vnd.amazon.ebook", "Kindle e-book"}));
  EXPECT_EQ(rows[8].extensions, (std::vector<std::string>{"html", "htm", "xhtml"}));
}

TEST(AssociationCatalogTest, DefectiveElementsNameWhatIsMissing) {
  // A complete element. Each case damages one member of it, so the error can only concern that
  // member.
  const auto row = nlohmann::json::parse(R"({"ext":["a"],"name":"A","mimeType":"m","description":"d","role":"Viewer"})");
  struct Case { std::string member; nlohmann::json value; std::string what; };
  const std::vector<Case> cases = {
      {"ext", nullptr, "extensions"}, {"ext", nlohmann::json::array({1}), "extension"},
      {"name", 5, "legacy class"},    {"mimeType", nullptr, "MIME type"},
      {"description", true, "description"},
  };
  for (const auto& c : cases) {
    auto broken = row;
    // A null value stands for a missing member and erases it; other values replace the member with
    // one of the wrong type.
    if (c.value.is_null()) broken.erase(c.member); else broken[c.member] = c.value;
    try {
      // A defective catalog is reported as std::logic_error, not as the CommandError that a
      // registry problem gives.
      parse_association_catalog(nlohmann::json::array({broken}));
      ADD_FAILURE() << c.what;
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(parse_association_catalog(nlohmann::json::object()), std::logic_error);
  EXPECT_EQ(parse_association_catalog(nlohmann::json::array({row}))[0].mime_type, "m");
}

TEST(AssociationIdentityTest, InvalidIdentitiesAreRefused) {
  struct Case { std::string id, product, exe; };
  // An underscore or a space in the identifier is refused, and so are control characters in the
  // product name or the path. A quote inside the path would end the quoted part of the open
  // command too early.
  const std::vector<Case> invalid = {
      {"com.quiremark_app", "Quiremark", kExe}, {"com quiremark", "Quiremark", kExe}, {"", "Quiremark", kExe},
      {"com.quiremark.app", "", kExe},          {"com.quiremark.app", "Quire\tmark", kExe},
      {"com.quiremark.app", "Quire\xC2\x85mark", kExe},  // U+0085, a C1 control
      {"com.quiremark.app", "Quiremark", "/opt/q\"uote"}, {"com.quiremark.app", "Quiremark", "/opt/a\nb"},
      {"com.quiremark.app", "Quiremark", ""},
  };
  for (const auto& c : invalid) {
    expect_error([&] { validate_file_association(c.id, c.product, c.exe); }, "settings/unavailable",
                 "Invalid file association identity or executable");
  }
  // Mixed case, digits, a dot and a hyphen are fine in the identifier, and the product name may
  // hold letters outside ASCII.
  EXPECT_EQ(validate_file_association("a-B.9", "Qu\xC3\xAFremark", "/x").product_name, "Qu\xC3\xAFremark");
}

TEST(AssociationPlanTest, FreshProfilePlansMarkerOnlyWhenOffAndTheFullLayoutWhenOn) {
  ScriptedRegistry reg;
  const auto off = plan_file_associations(reg, identity(), false);
  // The marker is planned even with the feature off, so the ProgID is claimed before any layout
  // exists.
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0], (AssociationChange{kProgId, "QuiremarkOwner", std::nullopt, "com.quiremark.app"}));

  const auto on = plan_file_associations(reg, identity(), true);
  // One marker, five class values and one entry for each of the 16 extensions make 22 changes.
  ASSERT_EQ(on.size(), 1u + 5u + 16u);
  // The fields are key, value name, expected previous data and wanted data. nullopt as previous
  // means the value must still be absent when the plan is applied. The marker comes first, so
  // ownership is on record before the other values are written.
  const std::vector<AssociationChange> head = {
      {kProgId, "QuiremarkOwner", std::nullopt, "com.quiremark.app"},
      {kProgId, "", std::nullopt, "Quiremark book"},
      {kProgId + "\\DefaultIcon", "", std::nullopt, "\"" + kExe + "\",0"},
      {kProgId + "\\shell", "", std::nullopt, "open"},
      {kProgId + "\\shell\\open", "", std::nullopt, "Open with Quiremark"},
      {kProgId + "\\shell\\open\\command", "", std::nullopt, "\"" + kExe + "\" \"%1\""},
      {".epub\\OpenWithProgids", kProgId, std::nullopt, ""},
      {".mobi\\OpenWithProgids", kProgId, std::nullopt, ""},
  };
  EXPECT_EQ(std::vector<AssociationChange>(on.begin(), on.begin() + 8), head);
  // In an OpenWithProgids key the name of the value is the ProgID, so its data can stay empty.
  EXPECT_EQ(on.back(), (AssociationChange{".xhtml\\OpenWithProgids", kProgId, std::nullopt, ""}));
}

TEST(AssociationPlanTest, ReplanAfterApplyIsEmptyAndSwitchingOffRemovesTheLayout) {
  ScriptedRegistry reg;
  NotificationCounter n;
  apply_plan(reg, n, plan_file_associations(reg, identity(), true));
  // Values that already hold the wanted data are left out, so planning again right after an apply
  // gives nothing.
  EXPECT_TRUE(plan_file_associations(reg, identity(), true).empty());
  EXPECT_EQ(get(reg, ".cbr\\OpenWithProgids", kProgId), "");

  const auto off = plan_file_associations(reg, identity(), false);
  EXPECT_EQ(off.size(), 5u + 16u);  // the marker stays
  apply_plan(reg, n, off);
  EXPECT_TRUE(plan_file_associations(reg, identity(), false).empty());
  EXPECT_EQ(get(reg, kProgId, "QuiremarkOwner"), "com.quiremark.app");
  // Switching off deletes the value; it does not leave an empty one behind.
  EXPECT_EQ(get(reg, kProgId), std::nullopt);
  // One notification for each of the two applies; planning sends none.
  EXPECT_EQ(n.count(), 2);
}

TEST(AssociationPlanTest, HandEditedOwnedKeyIsRestored) {
  ScriptedRegistry reg;
  NotificationCounter n;
  apply_plan(reg, n, plan_file_associations(reg, identity(), true));
  // Both edits leave the marker alone, so the class still counts as owned and may be repaired.
  put(reg, kUser, kProgId + "\\shell\\open\\command", "", "other.exe \"%1\"");
  put(reg, kUser, kProgId + "\\DefaultIcon", "", "x");
  const auto plan = plan_file_associations(reg, identity(), true);
  ASSERT_EQ(plan.size(), 2u);
  // previous holds the edited "x", not the data once written, because apply compares it with what
  // it finds before it overwrites.
  EXPECT_EQ(plan[0], (AssociationChange{kProgId + "\\DefaultIcon", "", "x", "\"" + kExe + "\",0"}));
  EXPECT_EQ(plan[1].previous, "other.exe \"%1\"");
}

TEST(AssociationPlanTest, ForeignAndUnmarkedProgIdsAreRefused) {
  struct Case { std::string name; std::string key, value_name, data; std::string message; };
  // Each case puts a single value into an empty registry. A foreign marker, or an open command
  // without a marker, means the ProgID belongs to someone else; the other unmarked values get the
  // second message.
  const std::vector<Case> cases = {
      {"foreign marker", kProgId, "QuiremarkOwner", "org.other", "File association ProgID is not owned by this application"},
      {"command without marker", kProgId + "\\shell\\open\\command", "", "x", "File association ProgID is not owned by this application"},
      {"default only", kProgId, "", "Book", "Unmarked file association values cannot be overwritten"},
      {"icon only", kProgId + "\\DefaultIcon", "", "i", "Unmarked file association values cannot be overwritten"},
      {"shell only", kProgId + "\\shell", "", "open", "Unmarked file association values cannot be overwritten"},
      {"open only", kProgId + "\\shell\\open", "", "o", "Unmarked file association values cannot be overwritten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRegistry reg;
    put(reg, kUser, c.key, c.value_name, c.data);
    // Both directions are refused, since switching off could otherwise delete values that this app
    // did not write.
    for (bool enabled : {false, true}) {
      expect_error([&] { plan_file_associations(reg, identity(), enabled); }, "settings/unavailable", c.message);
    }
  }
}

TEST(AssociationPlanTest, ReadErrorsAndForeignTypesStopPlanning) {
  ScriptedRegistry reg;
  // The data is the empty string the plan wants and only the type differs, so types must be
  // compared too.
  reg.raw_set(kUser, full(".pdf\\OpenWithProgids"), kProgId, {RegistryType::ExpandString, ""});
  expect_error([&] { plan_file_associations(reg, identity(), true); }, "settings/unavailable",
               "File association value has an unexpected registry type");

  ScriptedRegistry broken;
  // A failed read has to stop the planner. Taken for a missing key, it would lead to writes over
  // entries nobody could look at.
  broken.fail(RegistryOp::KeyExists, full(kProgId), std::nullopt, "Access is denied.");
  expect_error([&] { plan_file_associations(broken, identity(), true); }, "settings/unavailable",
               "Reading file association key: Access is denied.");
  ScriptedRegistry broken_value;
  put(broken_value, kUser, kProgId, "QuiremarkOwner", "com.quiremark.app");
  broken_value.fail(RegistryOp::Query, full(kProgId), "QuiremarkOwner", "The data is invalid.");
  expect_error([&] { plan_file_associations(broken_value, identity(), false); }, "settings/unavailable",
               "Reading file association value: The data is invalid.");
}

TEST(AssociationPlanTest, OwnLegacyClassesAreCleanedUpAndForeignOnesLeftAlone) {
  struct Case { std::string name; std::string command, icon, verb; bool own; };
  const std::string q = "\"" + kExe + "\"";
  // Ownership needs command, icon and verb text to match together. Quotes around the path are
  // optional in the command and in the icon independently. The last two cases each change one
  // part, which is enough to make the class foreign.
  const std::vector<Case> cases = {
      {"quoted both", q + " \"%1\"", q + ",0", "Open with Quiremark", true},
      {"unquoted command, quoted icon", kExe + " \"%1\"", q + ",0", "Open with Quiremark", true},
      {"quoted command, unquoted icon", q + " \"%1\"", kExe + ",0", "Open with Quiremark", true},
      {"other product", q + " \"%1\"", q + ",0", "Open with Other", false},
      {"other executable", "\"/usr/bin/x\" \"%1\"", q + ",0", "Open with Quiremark", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRegistry reg;
    put_legacy_class(reg, kUser, "EPUB", c.command, c.icon, c.verb);
    // The extension points to the legacy class, and the handler it displaced is kept in
    // EPUB_backup.
    put(reg, kUser, ".epub", "", "EPUB");
    put(reg, kUser, ".epub", "EPUB_backup", "Calibre.epub");
    EXPECT_EQ(is_own_legacy_class(reg, kUser, identity(), "EPUB"), c.own);
    NotificationCounter n;
    apply_plan(reg, n, plan_file_associations(reg, identity(), true));
    if (c.own) {
      // For an own class the backup becomes the default again, the backup value is deleted, and
      // the five class values go.
      EXPECT_EQ(get(reg, ".epub"), "Calibre.epub");
      EXPECT_EQ(get(reg, ".epub", "EPUB_backup"), std::nullopt);
      for (const char* k : {"EPUB", "EPUB\\shell", "EPUB\\shell\\open", "EPUB\\shell\\open\\command", "EPUB\\DefaultIcon"}) {
        EXPECT_EQ(get(reg, k), std::nullopt) << k;
      }
    } else {
      EXPECT_EQ(get(reg, ".epub"), "EPUB");
      EXPECT_EQ(get(reg, ".epub", "EPUB_backup"), "Calibre.epub");
      EXPECT_EQ(get(reg, "EPUB\\shell\\open\\command"), c.command);
    }
    // The new entry is added in either case; a foreign legacy class does not stop the
    // registration.
    EXPECT_EQ(get(reg, ".epub\\OpenWithProgids", kProgId), "");
  }
}

TEST(AssociationPlanTest, LegacyDefaultIsRestoredOnlyFromAUsableBackup) {
  struct Case { std::string name; std::optional<std::string> def, backup, expected; };
  // The default changes only while it names the class being removed. An empty backup, or one
  // naming that same class, gives no handler to return to, so the default is deleted instead.
  const std::vector<Case> cases = {
      {"backup restored", "EPUB", "Calibre.epub", "Calibre.epub"},
      {"empty backup removes", "EPUB", "", std::nullopt},
      {"backup naming the class removes", "EPUB", "EPUB", std::nullopt},
      {"no backup removes", "EPUB", std::nullopt, std::nullopt},
      {"another handler keeps its default", "Other.epub", "Calibre.epub", "Other.epub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRegistry reg;
    put_legacy_class(reg, kUser, "EPUB");
    if (c.def) put(reg, kUser, ".epub", "", *c.def);
    if (c.backup) put(reg, kUser, ".epub", "EPUB_backup", *c.backup);
    NotificationCounter n;
    // The plan is made with the feature off, which shows that the clean-up does not depend on the
    // setting.
    apply_plan(reg, n, plan_file_associations(reg, identity(), false));
    EXPECT_EQ(get(reg, ".epub"), c.expected);
    // The backup value goes in each case, also where another handler keeps its default.
    EXPECT_EQ(get(reg, ".epub", "EPUB_backup"), std::nullopt);
    EXPECT_EQ(get(reg, ".epub\\OpenWithProgids", kProgId), std::nullopt);
  }
}

TEST(AssociationPlanTest, MachineWideLegacyClassOfThisExecutableBlocks) {
  ScriptedRegistry reg;
  // Only the command names another copy; icon and verb still match, and the check lets the class
  // pass.
  put_legacy_class(reg, kMachine, "CBZ", "\"/other/quiremark\" \"%1\"");
  check_machine_wide_association(reg, identity());  // another copy does not block
  put_legacy_class(reg, kMachine, "PDF");
  expect_error([&] { check_machine_wide_association(reg, identity()); }, "settings/unavailable",
               "A machine-wide legacy file association requires migration to the per-user installer");
}

// ---- apply and compensation ------------------------------------------------------------------------

struct ApplyFixture : ::testing::Test {
  ScriptedRegistry reg;
  NotificationCounter notes;
  int commits = 0;
  // Both steps count their calls, the failing one before it throws, so commits tells whether the
  // step was reached at all.
  CommitStep ok_commit = [this] { ++commits; };
  CommitStep failing_commit = [this] {
    ++commits;
    throw new_app_error("db/error", "disk I/O error");
  };
};

TEST_F(ApplyFixture, EmptyPlanCommitsWithoutNotification) {
  // An empty plan still runs the commit step. With no registry change there is nothing to announce
  // or undo, so a commit error comes through unchanged.
  apply_file_associations(reg, notes, {}, ok_commit);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(notes.count(), 0);
  expect_error([&] { apply_file_associations(reg, notes, {}, failing_commit); }, "db/error", "disk I/O error");
  EXPECT_EQ(notes.count(), 0);
}

TEST_F(ApplyFixture, FullApplyNotifiesOnce) {
  // All 22 changes share a single notification.
  apply_file_associations(reg, notes, plan_file_associations(reg, identity(), true), ok_commit);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(notes.count(), 1);
}

TEST_F(ApplyFixture, FailedFirstBeforeCheckChangesNothing) {
  const auto plan = plan_file_associations(reg, identity(), true);
  put(reg, kUser, kProgId, "QuiremarkOwner", "someone");  // changed between plan and apply
  // Taken after the foreign edit, so the comparison below also shows that the edit is left
  // standing.
  const auto before = reg.snapshot(kUser);
  expect_error([&] { apply_file_associations(reg, notes, plan, ok_commit); }, "settings/unavailable",
               "File association changed unexpectedly: com.quiremark.app.Book / QuiremarkOwner");
  EXPECT_EQ(reg.snapshot(kUser), before);
  EXPECT_EQ(notes.count(), 0);
  EXPECT_EQ(commits, 0);
  // The plan expected no marker but found "someone", so apply stopped before its first write.
  EXPECT_EQ(reg.calls(RegistryOp::Set), 0);
}

TEST_F(ApplyFixture, FailedDatabaseWriteRestoresEverythingAndReturnsItsError) {
  const auto before = reg.snapshot(kUser);
  // The commit step runs after the registry writes, so its failure finds all 22 changes in place
  // and they have to be taken back. As that succeeds, the caller gets the database error itself.
  expect_error([&] { apply_file_associations(reg, notes, plan_file_associations(reg, identity(), true), failing_commit); },
               "db/error", "disk I/O error");
  EXPECT_EQ(notes.count(), 2);  // after the writes and after the compensation
  EXPECT_EQ(reg.snapshot(kUser), before);
}

TEST_F(ApplyFixture, WriteFailureMidPlanCompensatesTheWrittenPrefix) {
  const auto plan = plan_file_associations(reg, identity(), true);
  // This is the seventh change, after the marker and the five class values, so six written values
  // have to be undone.
  reg.fail(RegistryOp::Set, full(".epub\\OpenWithProgids"), kProgId, "There is not enough space on the disk.");
  const auto before = reg.snapshot(kUser);
  expect_error([&] { apply_file_associations(reg, notes, plan, ok_commit); }, "settings/unavailable",
               "Writing file association: There is not enough space on the disk.");
  EXPECT_EQ(reg.snapshot(kUser), before);
  EXPECT_EQ(commits, 0);
  EXPECT_EQ(notes.count(), 1);  // only the one after the compensation
}

TEST_F(ApplyFixture, AfterCheckFailureCountsTheChangeAsApplied) {
  AssociationPlan plan = {{"k", "", std::nullopt, "mine"}};
  // Another program overwrites the value right after our write: the after-check fails, and the
  // compensation leaves their value alone.
  reg.after(RegistryOp::Set, full("k"), "", [](ScriptedRegistry& r) {
    // Runs between the write and the check that follows it.
    r.raw_set(kUser, full("k"), "", RegistryValue::text("theirs"));
  });
  // The write did happen, so the change must be undone although its check failed. Undoing finds
  // "theirs" where it expects "mine" and refuses, so the message joins both errors.
  expect_error([&] { apply_file_associations(reg, notes, plan, ok_commit); }, "settings/unavailable",
               "File association update failed ([settings/unavailable] File association changed unexpectedly: k / ); "
               "compensation failed: [settings/unavailable] External registry edit prevents compensation");
  EXPECT_EQ(get(reg, "k"), "theirs");
  EXPECT_EQ(notes.count(), 1);
}

TEST_F(ApplyFixture, CompensationFailuresAreListedFromLastChangeToFirstAndLogged) {
  AssociationPlan plan = {
      {"a", "", std::nullopt, "1"},
      {"b", "", std::nullopt, "2"},
      {"c", "", std::nullopt, "3"},
  };
  // After the forward writes another program edits "a"; writing "c" back fails.
  reg.after(RegistryOp::Set, full("c"), "", [](ScriptedRegistry& r) {
    r.raw_set(kUser, full("a"), "", RegistryValue::text("edited"));
  });
  // The value was absent before, so putting it back means deleting it. A failure set on Delete
  // leaves the forward writes alone and strikes only while undoing.
  reg.fail(RegistryOp::Delete, full("c"), "", "Access is denied.");
  log::Capture capture;
  // Undoing runs c, b, a. Deleting c fails, so it keeps "3"; b is removed; a holds "edited"
  // instead of "1" and is left alone. One failure does not stop the rest, and the errors are
  // listed in that order. The code becomes settings/unavailable because the registry could not be
  // fully restored.
  const std::string expected =
      "File association update failed ([db/error] disk I/O error); compensation failed: "
      "[settings/unavailable] Writing file association: Access is denied.; "
      "[settings/unavailable] External registry edit prevents compensation";
  expect_error([&] { apply_file_associations(reg, notes, plan, failing_commit); }, "settings/unavailable", expected);
  EXPECT_EQ(get(reg, "a"), "edited");
  EXPECT_EQ(get(reg, "b"), std::nullopt);
  EXPECT_EQ(get(reg, "c"), "3");
  EXPECT_EQ(notes.count(), 2);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::file_associations::registry");
  EXPECT_EQ(records[0].message, "[settings/unavailable] " + expected);
}

TEST_F(ApplyFixture, DeletingMissingValuesAndKeysSucceeds) {
  // nullopt as data means delete. Here the key itself is missing; in the second call the key
  // exists but its default value does not. Both succeed because the wanted state already holds.
  set_file_association_registry_value(reg, "no\\such\\key", "", std::nullopt);
  put(reg, kUser, "k", "other", "x");
  set_file_association_registry_value(reg, "k", "", std::nullopt);
  EXPECT_EQ(get(reg, "k", "other"), "x");
}

TEST(SyncFileAssociationsTest, ExecutableThatIsNotUnicodeFailsBeforeAnyRead) {
  ScriptedRegistry reg;
  NotificationCounter n;
  // The byte ff makes a path that cannot be turned into Unicode text.
  AssociationEnvironment env{reg, n, [] { return std::filesystem::path("/opt/\xff/q"); }, "com.quiremark.app",
                             std::nullopt};
  int commits = 0;
  expect_error([&] { sync_file_associations(env, true, [&] { ++commits; }); }, "settings/unavailable",
               "Executable path is not Unicode");
  // The path goes into the command and icon data, so it is settled first. When that fails, the
  // registry is not read and the commit step is not run.
  EXPECT_EQ(reg.calls(RegistryOp::KeyExists) + reg.calls(RegistryOp::Query), 0);
  EXPECT_EQ(commits, 0);
}

TEST(SyncFileAssociationsTest, StartupSyncWritesTheLayoutForTheRunningExecutable) {
  ScriptedRegistry reg;
  NotificationCounter n;
  AssociationEnvironment env{reg, n, [] { return std::filesystem::path(kExe); }, "com.quiremark.app", std::nullopt};
  ExternalOpenQueue queue;
  // Does two things in one call: it writes the registry layout and gives the queue its policy, so
  // files are accepted from then on.
  sync_file_associations_at_startup(env, queue, true);
  EXPECT_EQ(get(reg, kProgId), "Quiremark book");
  EXPECT_EQ(get(reg, kProgId + "\\shell\\open\\command"), "\"" + kExe + "\" \"%1\"");
  EXPECT_EQ(n.count(), 1);
  EXPECT_TRUE(queue.state.with([](auto& f) { return f.policy == ExternalFilePolicy::Accepting; }));

  put_legacy_class(reg, kMachine, "TXT");
  // Switching off is refused as well, so the machine-wide check does not depend on the direction.
  expect_error([&] { sync_file_associations_at_startup(env, queue, false); }, "settings/unavailable",
               "A machine-wide legacy file association requires migration to the per-user installer");
}

}  // namespace
}  // namespace qm::desktop

namespace qm::desktop {
namespace {

// The planner and the apply against the registry file itself, edited meanwhile by another program.
TEST(FileRegistryAssociationsTest, ApplyAgainstTheRegistryFileAndACompetingWriter) {
  testing::TempDir temp;
  const std::filesystem::path dir = temp.path();
  {
    FileRegistry reg(dir);
    // Two registry objects over one directory act like two programs that share the same stored
    // values.
    FileRegistry other(dir);
    NotificationCounter n;
    const auto id = identity();
    apply_file_associations(reg, n, plan_file_associations(reg, id, true), [] {});
    // Planning through the second object finds nothing left to do, so it sees what the first one
    // wrote.
    EXPECT_TRUE(plan_file_associations(other, id, true).empty());
    // Another program takes over the open command after the plan to switch off was made.
    const auto off = plan_file_associations(reg, id, false);
    // The plan expects the app's own command here. With "theirs" in its place, the check before
    // the write fails and apply stops.
    other.set_value(kUser, full(kProgId + "\\shell\\open\\command"), "", RegistryValue::text("theirs"));
    expect_error([&] { apply_file_associations(reg, n, off, [] {}); }, "settings/unavailable",
                 "File association changed unexpectedly: com.quiremark.app.Book\\shell\\open\\command / ");
    // Everything written before the conflicting value was put back.
    EXPECT_EQ(reg.query_value(kUser, full(kProgId), ""), RegistryValue::text("Quiremark book"));
    // Apply never wrote this value, so undoing its own changes leaves the competing one in place.
    EXPECT_EQ(reg.query_value(kUser, full(kProgId + "\\shell\\open\\command"), ""), RegistryValue::text("theirs"));
  }
}

}  // namespace
}  // namespace qm::desktop
