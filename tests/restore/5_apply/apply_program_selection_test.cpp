// The program selection of a restore over real staged and live trees: the choice per plugin against a
// fresh review, and the staged results the apply requires for the selected program bytes.
#include <gtest/gtest.h>

#include <functional>

#include "restore/5_apply/apply_program_selection.h"
#include "restore/1_plan/program_review.h"
#include "restore/4_programs/program_staging_fixture.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing::plugin_manifest;
using testing::ProgramStageFixture;
using testing_support::expect_error;

// Three plugins cover the cases of a choice: broken can only keep its data, dictionary must stay
// with the shipped program, and notes comes from the backup. Tests start from valid_choices() and
// spoil one thing at a time.
struct ProgramSelectionTest : ProgramStageFixture {
  // Held by pointer because the plan can be built only once SetUp has laid out the trees and
  // database rows it reads.
  std::unique_ptr<PlannedRestore> plan;

  void SetUp() override {
    // "dictionary" ships with this installation; the backup carries an older shipped copy of it, and a
    // user-installed tree of the same id is on the device.
    shipped_file("dictionary", "manifest.json", plugin_manifest("dictionary", 1));
    // The three copies of dictionary export 1 (shipped), 0 (backup) and 2 (installed on the
    // device), so their digests differ and a reference to the wrong tree cannot pass by accident.
    shipped_file("dictionary", "main.js", "export default 1;");
    staged("bundled-plugins/dictionary/manifest.json", plugin_manifest("dictionary", 1));
    staged("bundled-plugins/dictionary/main.js", "export default 0;");
    live_file("plugins/dictionary/manifest.json", plugin_manifest("dictionary", 1));
    live_file("plugins/dictionary/main.js", "export default 2;");
    // "notes" is not shipped now; the backup holds it as a shipped tree of an older release.
    staged("bundled-plugins/notes/manifest.json", plugin_manifest("notes", 2));
    staged("bundled-plugins/notes/main.js", "export default 'notes';");
    // "broken" names an entry module its tree lacks.
    staged("plugins/broken/manifest.json", plugin_manifest("broken", 1, "  app.js "));
    // The manifest names app.js, padded with spaces, while the tree holds only main.js, so the
    // entry module is missing with or without trimming.
    staged("plugins/broken/main.js", "unused");
    // The backup's notes data is at schema 1 while the notes manifest above declares 2, which is
    // why the result tests need a migration for it.
    plugin_schema(source(), "notes", "1");
    plugin_kv(source(), "notes", "theme", "\"dark\"");
    // The live dictionary data is at schema 1, the same as its shipped manifest, so this plugin
    // needs no migration.
    live([&](sql::Connection& conn) { plugin_schema(conn, "dictionary", "1"); });
    // Must stay last: trees or rows added after this point would not be in the plan.
    plan = build_plan();
  }

  // The reference points into `plan` and holds as long as that plan does; an unknown root throws
  // and fails the test.
  const ProgramTreeComparison& tree(std::string_view root) const {
    for (const auto& t : plan->programs)
      if (t.root == root) return t;
    throw std::runtime_error("no tree");
  }
  // One comparison carries both sides of a root: bundled-plugins/dictionary has a backup digest
  // and a live one, and `side` picks between them. The tree must exist on the side asked for.
  ProgramRef ref(Side side, std::string root) const {
    const auto& t = tree(root);
    return {side, root, side == Side::source ? t.source->digest : t.target->digest};
  }
  // The accepted baseline: one entry per plugin, each naming its program, or none, and the side
  // its data comes from. The broken entry has no program because its only tree lacks the entry
  // module.
  ProgramChoices valid_choices() const {
    return {{"broken", {std::nullopt, Side::source}},
            {"dictionary", {ref(Side::target, "bundled-plugins/dictionary"), Side::target}},
            {"notes", {ref(Side::source, "bundled-plugins/notes"), Side::source}}};
  }
  // Runs the whole selection on the live connection for each call, so a row's edited choices are
  // judged anew against the live state.
  std::vector<SelectedProgram> select(const ProgramChoices& choices) {
    return live([&](sql::Connection& conn) { return restore_backup_programs(*plan, conn, live_dir, choices, {}); });
  }
};

TEST_F(ProgramSelectionTest, ChoicesAreCheckedAgainstAFreshReview) {
  const std::vector<SelectedProgram> selected = select(valid_choices());
  // The checks below index the result, which comes in id order: broken, dictionary, notes.
  ASSERT_EQ(selected.size(), 3u);
  EXPECT_EQ(selected[0].id, "broken");
  EXPECT_FALSE(selected[0].program);
  EXPECT_FALSE(selected[0].destination);
  EXPECT_EQ(selected[1].destination, "bundled-plugins/dictionary");
  // The data side of dictionary is target, so this 1 comes from the live database row written in
  // SetUp.
  EXPECT_EQ(selected[1].storage.schema, 1u);
  // A program from the backup is installed as an ordinary plugin, whatever tree it came from.
  EXPECT_EQ(selected[2].destination, "plugins/notes");
  // The backup holds schema 1 and the single key "theme" for notes, which gives the first two
  // ones.
  EXPECT_EQ(selected[2].storage, (ProgramStorageData{1, 1, 0}));

  struct Row {
    std::string name;
    std::function<void(ProgramChoices&)> edit;
    std::string code, message;
  };
  // Side and root are right and only the digest differs from the tree's, so the refusal can come
  // from nothing but the comparison of bytes.
  const ProgramRef stale{Side::source, "bundled-plugins/notes", std::string(64, '0')};
  // For the shipped dictionary three ways of leaving its program are refused alike. The live
  // plugins/dictionary tree is also on the target side, so naming the target is not enough: the
  // root must be the bundled one.
  for (const Row& row : std::vector<Row>{
           {"one plugin fewer", [](ProgramChoices& c) { c.erase("broken"); }, "backup/incomplete",
            "every plugin requires an explicit program and data choice"},
           {"one plugin more", [](ProgramChoices& c) { c["extra"] = {std::nullopt, Side::source}; }, "backup/incomplete",
            "every plugin requires an explicit program and data choice"},
           {"a tree that changed", [&](ProgramChoices& c) { c["notes"].program = stale; }, "backup/changed",
            "selected program no longer matches its tree"},
           {"shipped without a program", [](ProgramChoices& c) { c["dictionary"].program.reset(); }, "backup/incomplete",
            "current bundled plugin code must be retained"},
           {"shipped from the live plugins tree",
            [&](ProgramChoices& c) { c["dictionary"].program = ref(Side::target, "plugins/dictionary"); },
            "backup/incomplete", "current bundled plugin code must be retained"},
           {"shipped from the backup's tree",
            [&](ProgramChoices& c) { c["dictionary"].program = ref(Side::source, "bundled-plugins/dictionary"); },
            "backup/incomplete", "current bundled plugin code must be retained"},
           {"entry module missing",
            [&](ProgramChoices& c) { c["broken"].program = ref(Side::source, "plugins/broken"); }, "backup/incomplete",
            "selected plugin entry module is missing"}}) {
    SCOPED_TRACE(row.name);
    // A new copy for each row keeps the edit of one case from leaking into the next.
    ProgramChoices choices = valid_choices();
    row.edit(choices);
    expect_error([&] { (void)select(choices); }, row.code, row.message);
  }
}

// Adds the second half of the flow: the selection is made once from valid choices, then applied
// with staged results that each row can spoil.
struct ProgramResultTest : ProgramSelectionTest {
  std::vector<SelectedProgram> selected;
  void SetUp() override {
    // The base has to run first, since select() dereferences the plan it builds.
    ProgramSelectionTest::SetUp();
    selected = select(valid_choices());
  }
  plugin_data::PluginDataSnapshot migrated(std::string id, std::string schema) const {
    return {std::move(id), {{"theme", "\"dark\""}}, {}, std::move(schema)};
  }
  // There is no entry for broken, as it has no program. The live dictionary carries neither
  // consent, grant nor migration, while notes from the backup needs consent, a book grant and data
  // migrated from schema 1 to 2.
  ProgramResults valid_results() const {
    return {{"dictionary", {ref(Side::target, "bundled-plugins/dictionary"), false, std::nullopt, false, std::nullopt}},
            {"notes", {ref(Side::source, "bundled-plugins/notes"), true, PluginBookAccessAll{}, true, migrated("notes", "2")}}};
  }
  ProgramSchemaMap apply(const std::vector<SelectedProgram>& programs, const ProgramResults& results) {
    return live([&](sql::Connection& conn) {
      return apply_program_selection(*plan, conn, live_dir, programs, results, {});
    });
  }
};

TEST_F(ProgramResultTest, StagedResultsMustBelongToTheSelectedBytes) {
  // The map gives the schema each program's data ends at: dictionary stays at 1, notes is at 2
  // after its migration rather than the stored 1, and broken does not appear.
  EXPECT_EQ(apply(selected, valid_results()), (ProgramSchemaMap{{"dictionary", 1}, {"notes", 2}}));

  struct Row {
    std::string name;
    // An edit receives the results and the selection, because one case has to change both
    // consistently.
    std::function<void(ProgramResults&, std::vector<SelectedProgram>&)> edit;
    std::string message;
  };
  // Expected by four rows: a result for other bytes, a backup program lacking consent or a grant,
  // and a live program that has a grant.
  const std::string unbound = "Selected program bytes need matching user consent, book grant and staged result";
  const std::string mismatched = "Staged plugin migration result is missing or mismatched";
  for (const Row& row : std::vector<Row>{
           {"a result missing", [](auto& r, auto&) { r.erase("dictionary"); },
            "Every selected executable program requires its staged result"},
           {"a result for a data-only plugin",
            [&](auto& r, auto&) { r["broken"] = r.at("dictionary"); },
            "Every selected executable program requires its staged result"},
           {"a result for other bytes",
            [&](auto& r, auto&) { r["notes"].program = ref(Side::target, "bundled-plugins/dictionary"); }, unbound},
           {"a backup program without consent", [](auto& r, auto&) { r["notes"].consented = false; }, unbound},
           {"a backup program without a book grant", [](auto& r, auto&) { r["notes"].book_access.reset(); }, unbound},
           {"a live program with a book grant", [](auto& r, auto&) { r["dictionary"].book_access = PluginBookAccessCurrent{}; },
            unbound},
           {"a blank book id", [](auto& r, auto&) { r["notes"].book_access = PluginBookAccessBook{" \t "}; },
            "Selected plugin book grant is invalid"},
           {"a 513-byte book id", [](auto& r, auto&) { r["notes"].book_access = PluginBookAccessBook{std::string(513, 'b')}; },
            "Selected plugin book grant is invalid"},
           {"bytes no candidate has",
            [](auto& r, auto& s) {
              // The same unknown digest goes into the selection (index 2 is notes) and its result,
              // so the two agree and the earlier matching check passes; the refusal then comes
              // from looking the bytes up among the candidates.
              const ProgramRef other{Side::source, "bundled-plugins/notes", std::string(64, 'f')};
              s[2].program = other;
              r["notes"].program = other;
            },
            "Program result is not bound to the selected bytes"},
           {"a needed migration not staged",
            [](auto& r, auto&) {
              // Both fields are cleared so that the result is consistent in itself; what remains
              // wrong is stored schema 1 against the manifest's 2.
              r["notes"].has_migration = false;
              r["notes"].migrated.reset();
            },
            "Plugin data schema changed without a migration"},
           {"a migration of another plugin", [&](auto& r, auto&) { r["notes"].migrated = migrated("dictionary", "2"); },
            mismatched},
           {"a migration to another schema", [&](auto& r, auto&) { r["notes"].migrated = migrated("notes", "3"); },
            mismatched},
           {"a migration without a result", [](auto& r, auto&) { r["notes"].migrated.reset(); }, mismatched},
           {"a migration not needed",
            [&](auto& r, auto&) { r["dictionary"].migrated = migrated("dictionary", "1"); }, mismatched}}) {
    SCOPED_TRACE(row.name);
    ProgramResults results = valid_results();
    // The selection is copied too, since a row may rewrite it and `selected` must stay valid for
    // the rows after it.
    std::vector<SelectedProgram> programs = selected;
    row.edit(results, programs);
    expect_error([&] { (void)apply(programs, results); }, "backup/incomplete", row.message);
  }
}

TEST_F(ProgramResultTest, AProgramResultDecodesStrictly) {
  const std::string ref_json = R"({"side":"source","root":"plugins/notes","sha256":"ab"})";
  struct Row {
    std::string text, error;
  };
  // The first text is a positional array with three of the five members; the second is an object
  // whose program is a number instead of a reference.
  for (const Row& row : std::vector<Row>{
           {"[" + ref_json + ", true]", "invalid length 3, expected struct ProgramResult with 5 elements"},
           {R"({"program": 5, "consented": true, "hasMigration": false})",
            "invalid type: integer `5`, expected struct ProgramRef"}}) {
    try {
      (void)json::decode_json<ProgramResult>(row.text);
      // Reached only when decoding did not throw, which would otherwise let the row pass
      // unnoticed.
      ADD_FAILURE() << row.text;
    } catch (const json::DecodeError& e) {
      // Looks for the text inside the message, so anything else what() carries does not matter.
      EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
    }
  }
  // All five members in order: program, consented, no book access, no migration, no migrated data.
  // A null is accepted for an optional member, but it may not be left out of the array.
  const auto decoded = json::decode_json<ProgramResult>("[" + ref_json + ", true, null, false, null]");
  EXPECT_TRUE(decoded.consented);
  EXPECT_FALSE(decoded.migrated);
}

}  // namespace
}  // namespace qm::restore

namespace qm::restore {
namespace {

struct PluginStorageCatalogTest : ProgramStageFixture {
  // The review of a backup whose database holds the one extra `app_kv` row; its error, or none.
  CommandError review_with_row(const std::string& key, const std::string& value) {
    // The row must be there while the plan is built and is deleted right after, so that a refused
    // row does not spoil the cases that follow. build_plan() stands outside error_of, so an error
    // it throws fails the test instead of counting as the review's refusal.
    source().prepare("INSERT INTO app_kv(key, value_json, updated_at) VALUES (?1, ?2, '2026-01-01')").bind(1, key).bind(2, value).run();
    const auto plan = build_plan();
    source().prepare("DELETE FROM app_kv WHERE key = ?1").bind(1, key).run();
    return testing_support::error_of([&] {
      live([&](sql::Connection& conn) { (void)select_backup_programs(*plan, conn, live_dir, {}); });
    });
  }
};

TEST_F(PluginStorageCatalogTest, StoredVersionsAndKeysAreBounded) {
  const std::string schema = "quire-mark-plugin-host.schema.notes";
  struct Row {
    std::string key, value, message;  // an empty message: accepted
  };
  // A version must be plain decimal digits from 1 to 9007199254740991 (2^53 - 1), without sign,
  // leading zero, fraction or quotes. The prefix "quire-mark-plugin.notes." is 24 bytes, so the
  // last two keys are 8192 bytes, accepted, and 8193, refused.
  for (const Row& row : std::vector<Row>{
           {schema, "3", ""},
           {schema, "9007199254740991", ""},
           {schema, "0", "invalid plugin storage version"},
           {schema, "03", "invalid plugin storage version"},
           {schema, "+3", "invalid plugin storage version"},
           {schema, "-3", "invalid plugin storage version"},
           {schema, "3.0", "invalid plugin storage version"},
           {schema, "\"3\"", "invalid plugin storage version"},
           {schema, "9007199254740992", "invalid plugin storage version"},
           {schema, "00000000000000003", "invalid plugin storage version"},
           {"quire-mark-plugin.notes", "1", "invalid plugin KV owner"},
           {"quire-mark-plugin.Notes.k", "1", "invalid or excessive plugin restore owners"},
           {"quire-mark-plugin..k", "1", "invalid or excessive plugin restore owners"},
           {"quire-mark-plugin.notes." + std::string(8192 - 24, 'k'), "1", ""},
           {"quire-mark-plugin.notes." + std::string(8193 - 24, 'k'), "1", "plugin data key exceeds restore limit"}}) {
    // The key is cut to 40 characters because the longest ones exceed 8000 and would flood the
    // trace.
    SCOPED_TRACE(row.key.substr(0, 40) + " = " + row.value);
    const CommandError error = review_with_row(row.key, row.value);
    if (row.message.empty())
      EXPECT_EQ(error, testing_support::kNoError);
    else
      EXPECT_EQ(error, CommandError::backup_incomplete(row.message));
  }
}

}  // namespace
}  // namespace qm::restore
