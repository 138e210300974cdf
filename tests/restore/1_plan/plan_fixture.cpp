/*
 * Seeds a library on disk and runs restore planning against it through one task registry. The
 * constructor opens the database and writes the shipped plugins into the same data directory, and
 * the fill adds events, a blob, a secret and a plugin there. A staged backup has to be parked
 * under the owner and task id before a plan can take it. The planned record is then reached by
 * checking the task out of that registry, which ends it, so a test gets one look per plan.
 */
#include "restore/1_plan/plan_fixture.h"

#include <algorithm>
#include <fstream>

#include "backup/capture_fixtures.h"
#include "blobs/blob_store.h"
#include "events/event_log.h"
#include "restore/1_plan/import_plan.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_key_file.h"
#include "secrets/secret_rows.h"
#include "support/event_test_support.h"

namespace qm::restore::testing {

// The members are initialised in declaration order, and this relies on it: the temporary directory
// comes before the default path inside it, and the database is opened before the plugins and the
// staging root are set up beside it.
PlanLibrary::PlanLibrary(std::filesystem::path data_dir)
    : data(data_dir.empty() ? dir.path() / "appdata" : std::move(data_dir)),
      opened(db::open_database(data)),
      shipped(backup::testing::write_shipped_plugins(data)),
      staging(data / "backup-staging-v1") {}

void PlanLibrary::put_blob(std::string_view key, std::string_view bytes) {
  const std::vector<std::uint8_t> content(bytes.begin(), bytes.end());
  blobs::store_blob_bytes(live, data, key, "application/octet-stream", content);
}

void fill_reader_library(sql::Connection& conn, const std::filesystem::path& data, std::string_view cover_mime) {
  using events::testing::collection_created;
  // Ids, stamps and collection ids all differ, so the batch holds three separate events.
  const std::vector<events::EventRow> batch = {collection_created("e1", {1, 0, "d"}, "c1"),
                                               collection_created("e2", {2, 0, "d"}, "c2"),
                                               collection_created("e3", {3, 0, "d"}, "c3")};
  events::commit_events_tx(conn, batch);
  const std::string_view cover = "cover bytes";
  blobs::store_blob_bytes(conn, data, "cover:b1", cover_mime, std::vector<std::uint8_t>(cover.begin(), cover.end()));
  // The key belongs to the data directory, so `data` must be the directory of the library behind
  // `conn`; otherwise the stored secret would be sealed with another library's key.
  const secrets::SecretCipher key = secrets::load_or_create_secret_key(data);
  secrets::store_secret_row(conn, "ai-api-key.openai", secrets::encrypt_secret(key, "sk-123"), false, std::nullopt);
  backup::testing::write_plugin(data / "plugins" / "reader", "reader", {{"main.js", "export {};\n"}});
  // The manifest write_plugin makes has no storage version; an installed plugin's does.
  testing_support::write_text_file(data / "plugins" / "reader" / "manifest.json",
                                   R"({"id":"reader","schemaVersion":1})");
}

void PlanLibrary::fill() { fill_reader_library(live, data, "application/octet-stream"); }

// The registry, owner and progress sink are the harness's own, while the database and directories
// come from `target`. A backup of one library can therefore be planned against another.
ImportPlanSummary PlanHarness::plan(PlanLibrary& target, std::string_view task) {
  return stage_backup_restore({tasks, kPlanOwner, task}, target.live, target.data, target.shipped, target.staging,
                              sink());
}

void PlanHarness::with_planned(const std::function<void(PlannedRestore&)>& f, std::string_view task) {
  // The guard stays alive while `f` runs. The reference `f` receives must not be kept after it
  // returns.
  backup::BackupTaskGuard guard =
      backup::checkout_backup_task({tasks, kPlanOwner, task}, backup::BackupTaskPhase::ImportPlanned);
  f(guard.state()->contents_as<PlannedRestore>());
}

nlohmann::json PlanHarness::review_entry(std::string_view kind, std::string_view id) {
  // A default-constructed json is null, and it stays so when the query finds no row.
  nlohmann::json out;
  with_planned([&](PlannedRestore& planned) {
    sql::Statement st = planned.plan.prepare("SELECT json FROM backup_review WHERE kind=?1 AND id=?2");
    st.bind(1, kind);
    st.bind(2, id);
    if (st.step()) out = nlohmann::json::parse(st.column_text(0));
  });
  return out;
}

std::vector<std::string> PlanHarness::first_phases() const {
  std::vector<std::string> out;
  // Repeats are dropped and the first position is kept: a, b, a, c gives a, b, c.
  for (const std::string& m : messages)
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  return out;
}

}  // namespace qm::restore::testing
