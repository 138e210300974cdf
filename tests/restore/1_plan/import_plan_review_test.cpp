// The file plan and the program and credential review entries of a whole plan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "backup/capture_fixtures.h"
#include "restore/1_plan/program_review.h"
#include "restore/1_plan/plan_fixture.h"
#include "restore/1_plan/import_plan.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_key_file.h"
#include "secrets/secret_rows.h"
#include "json/value.h"

namespace qm::restore::testing {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;

// The order of the steps makes the kinds. A blob written before the capture and rewritten after it
// differs between the sides, while one registered in the live library whose file is then deleted
// has no bytes on either side and is unavailable.
TEST_F(PlanFixture, FilePlanKinds) {
  library.fill();
  library.put_blob("cover:changed", "backup bytes");
  park(library.stage_backup());
  library.put_blob("cover:changed", "live bytes, other ones");
  library.put_blob("cover:lost", "gone");
  // The file name is the blob key with its colon written as %3A, so "cover:lost" is stored as
  // "cover%3Alost". The database row stays, which is what makes the blob missing and not merely
  // unknown.
  fs::remove(library.data / "blobs" / "cover%3Alost");
  const ImportPlanSummary summary = plan();
  EXPECT_EQ(summary.files.different, 1u);
  EXPECT_EQ(summary.files.unavailable, 1u);
  with_planned([&](PlannedRestore& planned) {
    const FilePlanEntry& changed = planned.files.at("blobs/cover%3Achanged");
    EXPECT_EQ(changed.kind, FileMatchKind::Different);
    EXPECT_EQ(changed.policy, FilePolicy::Blob);
    ASSERT_TRUE(changed.target_blob.has_value());
    EXPECT_EQ(changed.target_blob->key, "cover:changed");
    const FilePlanEntry& lost = planned.files.at("blobs/cover%3Alost");
    EXPECT_EQ(lost.kind, FileMatchKind::Unavailable);
    // Unavailable means that neither side has a file, yet the entry is still listed because the
    // live database names the blob.
    EXPECT_FALSE(lost.source || lost.target);
    EXPECT_EQ(planned.files.at("blobs/cover%3Ab1").kind, FileMatchKind::Same);
    const FilePlanEntry& key = planned.files.at("secret.key");
    EXPECT_EQ(key.policy, FilePolicy::Preserve);
    const nlohmann::json entry = file_plan_entry_json(key);
    EXPECT_EQ(entry["policy"], "preserveCredentialKey");
    EXPECT_EQ(entry["kind"], "same");
    // The key file belongs to no blob row, so the field is present with null instead of being
    // dropped.
    EXPECT_EQ(entry["targetBlob"], nullptr);
    // Position 1 is directly after the opening brace, so "kind" has to be the first key.
    EXPECT_EQ(entry.dump().find("\"kind\""), 1u) << "keys in byte order: " << entry.dump();
    EXPECT_EQ(file_plan_entry_json(planned.files.at("plugins/reader/main.js"))["policy"], "programTree");
    EXPECT_EQ(file_plan_entry_json(lost)["targetBlob"], nlohmann::json::parse(R"({"availability":"missingLocalFile","key":"cover:lost"})"));
  });
}

// Covers four sorts of entry: a plugin on both sides, one in the backup alone, one with data but
// no program, and a shipped one.
TEST_F(PlanFixture, ProgramReviewEntries) {
  library.fill();
  StagedBackup staged = library.stage_backup();
  // The backup's reader names a blank entry module; a second backup plugin names none.
  staged.put("plugins/reader/manifest.json", R"({"id":"reader","schemaVersion":1,"main":" \u2003 "})");
  staged.put("plugins/extra/manifest.json", R"({"id":"extra","schemaVersion":2})");
  park(std::move(staged));
  // Written after the park, so these rows count for the target side alone, which is why the source
  // side of "notes" shows 0 documents and a null schema.
  library.live.exec(
      "INSERT INTO plugin_documents(plugin_id,collection,id,json,updated_at) VALUES "
      "('notes','c','d1','{}','t')");
  library.live.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES ('quire-mark-plugin-host.schema.notes','3','t')");
  const ImportPlanSummary summary = plan();
  // A filled library planned against itself gives 7 programs, and "extra" makes 8. "notes" gets a
  // review entry for its data but has no program, so it adds nothing.
  EXPECT_EQ(summary.plugin_programs, 8u);
  with_planned([&](PlannedRestore& planned) {
    const auto entry = [&](std::string_view id) {
      sql::Statement st = planned.plan.prepare("SELECT json FROM backup_review WHERE kind='programs' AND id=?1");
      st.bind(1, id);
      // An id without an entry yields a null value, which the is_object check below turns into a
      // clear failure.
      return st.step() ? json::parse_json(st.column_text(0)) : nlohmann::json();
    };
    const nlohmann::json reader = entry("reader");
    ASSERT_TRUE(reader.is_object());
    EXPECT_EQ(reader["builtin"], false);
    ASSERT_EQ(reader["candidates"].size(), 2u);
    EXPECT_EQ(reader["candidates"][0]["side"], "source");
    EXPECT_EQ(reader["candidates"][0]["main"], "main.js") << "a blank main";
    EXPECT_EQ(reader["candidates"][0]["mainPresent"], true);
    EXPECT_EQ(reader["candidates"][1]["side"], "target");
    // The sides differ in the manifest put into the backup, while main.js was left alone, so the
    // digest must cover more than the entry module.
    EXPECT_NE(reader["candidates"][0]["sha256"], reader["candidates"][1]["sha256"]);
    EXPECT_EQ(entry("extra")["candidates"][0]["mainPresent"], false) << "a missing main names main.js, absent";
    const nlohmann::json notes = entry("notes");
    EXPECT_EQ(notes, json::parse_json(R"({"builtin":false,"candidates":[],"id":"notes",
        "sourceData":{"documents":0,"kvRows":0,"schema":null},"targetData":{"documents":1,"kvRows":0,"schema":3}})"));
    EXPECT_EQ(entry("tts")["builtin"], true);
    // Reads the stored text itself, because the parsed comparison above ignores key order and
    // could not notice a change in it.
    const std::string text = [&] {
      sql::Statement st = planned.plan.prepare("SELECT json FROM backup_review WHERE kind='programs' AND id='notes'");
      st.step();
      return std::string(st.column_text(0));
    }();
    EXPECT_TRUE(text.starts_with(R"({"builtin":false,"candidates":[],"id":"notes","sourceData":{"documents":0,)")) << text;
  });
}

TEST(ProgramReview, EntryModule) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "main.js"},
      {R"({"main":""})", "main.js"},
      {R"({"main":" \t\u00a0 "})", "main.js"},
      {R"({"main":7})", "main.js"},
      {R"({"main":" app/index.js\n"})", "app/index.js"},
      {R"([])", "main.js"},
  };
  for (const auto& [manifest, main] : cases) EXPECT_EQ(manifest_entry_module(json::parse_json(manifest)), main) << manifest;
}

// The manifests one review reads are bounded in total: exactly 16 MiB passes, one byte more does not.
TEST_F(PlanFixture, ReviewManifestsAreBoundedInTotal) {
  library.fill();
  // Sums the manifests of the installed and the shipped plugins. The same bytes are read once for
  // the library and once for the backup, so the room left for padding is the limit minus twice
  // this sum.
  std::uint64_t live_manifests = 0;
  for (const fs::path& root : {library.data / "plugins", library.shipped})
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename() == "manifest.json") live_manifests += fs::file_size(e.path());
  for (const std::uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    StagedBackup staged = library.stage_backup();
    // The backup holds the library's trees too; padding trees of the backup fill the rest.
    std::uint64_t left = kMaxReviewManifestBytes - 2 * live_manifests + extra;
    // Fills the remaining room with padding plugins of at most 1 MiB per manifest, so the total
    // lands exactly on the limit, or one byte above it when extra is 1.
    for (int n = 0; left > 0; ++n) {
      const std::string id = "pad" + std::to_string(n);
      std::string manifest = R"({"id":")" + id + R"(","schemaVersion":1})";
      const std::uint64_t size = std::min<std::uint64_t>(left, 1'048'576);
      // Spaces go in before the closing brace, so the manifest stays valid JSON while reaching an
      // exact size. For a full-size pad0 the bare text is 31 bytes, so 1,048,545 spaces are added.
      manifest.insert(manifest.size() - 1, std::string(size - manifest.size(), ' '));
      staged.put("plugins/" + id + "/manifest.json", manifest);
      left -= size;
    }
    const std::string task = extra == 0 ? std::string(kPlanTask) : std::string(kOtherTask);
    park(std::move(staged), task);
    if (extra == 0) {
      EXPECT_NO_THROW(plan(task));
      // Ends the first task so that the second round can park its own backup under the other id.
      backup::cancel_backup_task(tasks, kPlanOwner, task);
    } else {
      EXPECT_EQ(error_of([&] { plan(task); }), CommandError("backup/incomplete", "plugin review manifests exceed limit"));
    }
  }
}

TEST_F(PlanFixture, CredentialReviewEntries) {
  library.fill();
  park(library.stage_backup());
  // The same secret sealed again: another envelope, the same text.
  const secrets::SecretCipher key = secrets::load_or_create_secret_key(library.data);
  // Sealing again after the capture gives the two sides different envelopes, so localEqual can be
  // true only if the decrypted texts are compared.
  secrets::store_secret_row(library.live, "ai-api-key.openai", secrets::encrypt_secret(key, "sk-123"), false, std::nullopt);
  // A synced row whose value is JSON null marks a credential as deleted, which the review tells
  // apart from "absent", where no row exists.
  library.live.exec("INSERT INTO synced_preferences(key,value_json,updated_at) VALUES ('secret:ai-api-key.gone','null','t')");
  plan();
  with_planned([&](PlannedRestore& planned) {
    const auto entry = [&](std::string_view id) {
      sql::Statement st = planned.plan.prepare("SELECT json FROM backup_review WHERE kind='credentials' AND id=?1");
      st.bind(1, id);
      return st.step() ? std::string(st.column_text(0)) : std::string();
    };
    // The whole text is compared, so key order counts too. With no roaming credential on either
    // side there is nothing to match the local secret against, and both MatchesRoaming fields are
    // null, not false.
    EXPECT_EQ(entry("ai-api-key.openai"),
              R"({"localEqual":true,"slot":"ai-api-key.openai","sourceLocal":true,"sourceLocalMatchesRoaming":null,)"
              R"("sourcePendingPublication":false,"sourceRoaming":"absent","targetLocal":true,)"
              R"("targetLocalMatchesRoaming":null,"targetPendingPublication":false,"targetRoaming":"absent"})");
    const nlohmann::json gone = json::parse_json(entry("ai-api-key.gone"));
    EXPECT_EQ(gone["targetRoaming"], "deleted");
    EXPECT_EQ(gone["targetLocalMatchesRoaming"], true) << "no local secret matches a deleted credential";
    // Neither side holds a local secret for this slot, so equality has no answer and is null.
    EXPECT_EQ(gone["localEqual"], nullptr);
    EXPECT_EQ(gone["sourceRoaming"], "absent");
  });
}

// Checks both bounds of an entry: an id of 8192 bytes is accepted and 8193 refused, and a JSON
// text one byte over 8 MiB is refused.
TEST_F(PlanFixture, ReviewEntryBounds) {
  library.fill();
  park(library.stage_backup());
  plan();
  with_planned([&](PlannedRestore& planned) {
    insert_backup_review_entry(planned.plan, "programs", std::string(8192, 'i'), "{}");
    // Another letter is used than in the accepted id, so the two ids share no prefix and the
    // refusal can be due to length alone.
    EXPECT_EQ(error_of([&] { insert_backup_review_entry(planned.plan, "programs", std::string(8193, 'j'), "{}"); }),
              CommandError("backup/incomplete", "Backup review entry exceeds its bounds"));
    EXPECT_EQ(error_of([&] {
                insert_backup_review_entry(planned.plan, "programs", "k", std::string(8 * 1024 * 1024 + 1, ' '));
              }),
              CommandError("backup/incomplete", "Backup review entry exceeds its bounds"));
    // The length filter leaves out the short ids the plan itself wrote. One row proves that the
    // 8192-byte id was stored and the 8193-byte one was not.
    sql::Statement st = planned.plan.prepare("SELECT count(*) FROM backup_review WHERE length(id)>8000");
    st.step();
    EXPECT_EQ(st.column_int64(0), 1);
  });
}

}  // namespace
}  // namespace qm::restore::testing
