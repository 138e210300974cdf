/*
 * Writes test files, database rows and secrets into two libraries, then turns them into a planned
 * restore. The row and file helpers only prepare state. build_plan later snapshots the source
 * library into one stage and the live library into another, and derives the file index and program
 * list from what those snapshots hold. So everything a test sets up has to be in place before the
 * plan is built or parked.
 */
#include "restore/4_programs/program_staging_fixture.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>

#include "core/base64.h"
#include "core/sha256.h"
#include "restore/base/file_inventory.h"
#include "restore/base/target_digest.h"
#include "secrets/credential_publications.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_rows.h"

namespace qm::restore::testing {

namespace fs = std::filesystem;

namespace {

// Replaces an existing file whole. Binary mode keeps the bytes exactly as given, and the stream
// closes on return, so a hash taken afterwards sees the full content.
void write_text(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Size and hash come from the bytes read back from disk, so the record describes the file as
// stored.
backup::CapturedFile captured(const std::string& path, const fs::path& file) {
  const std::string bytes = read_text(file);
  return {path, bytes.size(), sha256_hex(bytes)};
}

// "plugins/<id>" or "bundled-plugins/<id>" of a program file, else empty.
std::string program_root_of(std::string_view path) {
  // For "plugins/notes/lib/util.js" the slashes are at 7 and 13, and the first 13 characters give
  // "plugins/notes". A file directly under "plugins/" has no second slash and belongs to no
  // program.
  if (!path.starts_with("plugins/") && !path.starts_with("bundled-plugins/")) return {};
  const auto first = path.find('/');
  const auto second = path.find('/', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(path.substr(0, second));
}

std::string quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

std::string plugin_manifest(std::string_view id, std::uint64_t schema_version, std::string_view main) {
  // Doubled braces are literal braces to fmt. The id and main module arrive already quoted and
  // escaped as JSON strings, while the schema version goes in as a bare number.
  return fmt::format(R"({{"id": {}, "name": "Test", "version": "1.0.0", "main": {}, "schemaVersion": {}}})", quoted(id),
                     quoted(main), schema_version);
}

void ProgramStageFixture::live_file(const std::string& path, const std::string& content) {
  write_text(live_dir / path, content);
}

void ProgramStageFixture::shipped_file(const std::string& id, const std::string& rel, const std::string& content) {
  write_text(shipped_dir / id / rel, content);
}

void ProgramStageFixture::plugin_kv(sql::Connection& conn, std::string_view id, std::string_view key, std::string_view json) {
  // Plugin "notes" with key "theme" is stored under "quire-mark-plugin.notes.theme". Writing the
  // same key again replaces the value, and the text is bound as given, so the caller supplies
  // valid JSON.
  conn.prepare("INSERT OR REPLACE INTO app_kv(key, value_json, updated_at) VALUES (?1, ?2, '2026-01-01T00:00:00.000Z')")
      .bind(1, fmt::format("quire-mark-plugin.{}.{}", id, key))
      .bind(2, json)
      .run();
}

void ProgramStageFixture::plugin_schema(sql::Connection& conn, std::string_view id, std::string_view value) {
  conn.prepare("INSERT OR REPLACE INTO app_kv(key, value_json, updated_at) VALUES (?1, ?2, '2026-01-01T00:00:00.000Z')")
      .bind(1, fmt::format("quire-mark-plugin-host.schema.{}", id))
      .bind(2, value)
      .run();
}

void ProgramStageFixture::plugin_document(sql::Connection& conn, std::string_view id, std::string_view collection,
                                          std::string_view doc) {
  conn.prepare(
          "INSERT INTO plugin_documents(plugin_id, collection, id, json, book_id, anchor, updated_at) "
          "VALUES (?1, ?2, ?3, '{}', NULL, NULL, '2026-01-01T00:00:00.000Z')")
      .bind(1, id)
      .bind(2, collection)
      .bind(3, doc)
      .run();
}

void ProgramStageFixture::local_secret(sql::Connection& conn, const fs::path& dir, std::string_view name,
                                       std::string_view value) {
  // The directory must belong to the same library as the connection, since the value is sealed
  // with the key kept there.
  const std::string sealed = secrets::encrypt_secret(secrets::load_or_create_secret_key(dir), value);
  secrets::store_secret_row(conn, name, sealed, false, std::nullopt);
}

void ProgramStageFixture::roaming_secret(sql::Connection& conn, std::span<const std::uint8_t> master, std::string_view name,
                                         const std::optional<std::string>& value) {
  // Without a value the row is still written, holding the JSON text null, so a deletion stays
  // visible as a row.
  const std::string json =
      value ? nlohmann::json{{"sealed", secrets::seal_roaming_credential(master, name, *value)}}.dump() : "null";
  conn.prepare("INSERT OR REPLACE INTO synced_preferences(key, value_json, updated_at) VALUES (?1, ?2, '2026-01-01')")
      .bind(1, "secret:" + std::string(name))
      .bind(2, json)
      .run();
}

std::vector<std::uint8_t> ProgramStageFixture::sync_master_key(sql::Connection& conn, const fs::path& dir,
                                                               std::uint8_t fill) {
  // The key is 32 copies of the fill byte, so different fills give different keys. It is stored as
  // base64 text, while the raw bytes are returned for sealing roaming credentials.
  std::vector<std::uint8_t> key(32, fill);
  local_secret(conn, dir, secrets::kSyncMasterKeyName, base64_encode(key));
  return key;
}

std::unique_ptr<PlannedRestore> ProgramStageFixture::build_plan() {
  backup::BackupStage stage = backup::create_backup_stage(staging);
  const fs::path stage_dir = stage.directory();
  const fs::path staged_db = stage_dir / "database.sqlite";
  // VACUUM INTO writes a complete standalone copy, so it must finish before the file is hashed on
  // the next line.
  source().prepare("VACUUM INTO ?1").bind(1, staged_db.string()).run();
  std::vector<backup::CapturedFile> members{captured("database.sqlite", staged_db)};
  // The key file is staged only when the source library has one.
  if (fs::exists(source_dir / "secret.key")) {
    fs::copy_file(source_dir / "secret.key", stage_dir / "secret.key");
    members.push_back(captured("secret.key", stage_dir / "secret.key"));
  }
  for (const auto& [path, content] : staged_files) {
    write_text(stage_dir / path, content);
    members.push_back(captured(path, stage_dir / path));
  }
  sql::Connection source_conn = sql::Connection::open(staged_db.string(), SQLITE_OPEN_READONLY);
  backup::OpenedBackup opened(std::move(stage), members, backup::BackupManifest{}, std::move(source_conn),
                              std::make_shared<std::atomic<bool>>(false), {});

  backup::BackupStage plan_stage = backup::create_backup_stage(staging);
  // The path is taken before the stage is moved into the plan, because it is needed again for the
  // copy and for opening it.
  const fs::path target_copy = plan_stage.directory() / "target.sqlite";
  auto plan = std::make_unique<PlannedRestore>(std::move(opened), std::move(plan_stage));
  plan->shipped_programs = backup::BundledProgramSource{shipped_dir, false};
  // The copy, the revision and the inventory are taken within one use of the live connection, so
  // the three describe the same library state.
  live([&](sql::Connection& conn) {
    conn.prepare("VACUUM INTO ?1").bind(1, target_copy.string()).run();
    plan->plan_revision = digest_target_database(conn, [] {});
    plan->inventory = walk_backup_file_inventory(conn, live_dir, plan->shipped_programs, [] {});
  });
  plan->target = sql::Connection::open(target_copy.string(), SQLITE_OPEN_READONLY);

  // The lists hold pointers into the plan's own members and inventory, so neither container may
  // change until the summaries are made.
  std::map<std::string, std::vector<const backup::CapturedFile*>> source_trees, target_trees;
  for (const backup::CapturedFile& member : plan->opened.members) {
    plan->files[member.path].path = member.path;
    plan->files[member.path].source = member;
    if (auto root = program_root_of(member.path); !root.empty()) source_trees[root].push_back(&member);
  }
  // A path present on both sides ends up as one entry with source and target filled. A path on one
  // side leaves the other unset.
  for (const auto& [path, file] : plan->inventory.files) {
    plan->files[path].path = path;
    plan->files[path].target = file;
    if (auto root = program_root_of(path); !root.empty()) target_trees[root].push_back(&file);
  }
  // The digest covers each path and content hash in list order, so a changed byte, a renamed file
  // or a different order gives another digest.
  const auto summary = [](const std::vector<const backup::CapturedFile*>& files) {
    Sha256 digest;
    for (const backup::CapturedFile* f : files) digest.update(f->path + "\n" + f->sha256 + "\n");
    return ProgramTreeSummary{digest.finish_hex(), files.size(), 1};
  };
  // The set lists each root once, in sorted order, even when both sides have it.
  // "bundled-plugins/notes" therefore comes before "plugins/notes", which matters to tests that
  // pick a program by index.
  std::set<std::string> roots;
  for (const auto& [root, files] : source_trees) roots.insert(root);
  for (const auto& [root, files] : target_trees) roots.insert(root);
  for (const std::string& root : roots) {
    ProgramTreeComparison tree;
    tree.root = root;
    // Checking first keeps a root found on one side from gaining an empty summary on the other.
    if (source_trees.contains(root)) tree.source = summary(source_trees[root]);
    if (target_trees.contains(root)) tree.target = summary(target_trees[root]);
    plan->programs.push_back(std::move(tree));
  }
  return plan;
}

void ProgramStageFixture::park_plan(std::string_view window, std::string_view task_id) {
  // The task is registered before the plan is built, and its guard is then handed over together
  // with the finished state. Files staged after this call do not reach the parked plan.
  backup::BackupTaskGuard guard = backup::register_backup_task({tasks, window, task_id});
  backup::park_backup_task(std::move(guard), backup::BackupTaskState(backup::BackupTaskPhase::ImportPlanned, build_plan()));
}

}  // namespace qm::restore::testing
