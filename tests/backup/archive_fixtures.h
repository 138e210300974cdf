// Fixtures of the archive reader and preflight tests: a database of this build copied the way an export
// stages it (rollback mode, "VACUUM INTO"), changed through a connection whose triggers are off so a case
// states exactly the rows it means; its manifest with the table counts the export takes; tar streams of
// given entries in a given order; and stages filled directly, for the preflight cases that do not need
// the reader.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/backup_staging.h"
#include "backup/opened_backup.h"
#include "backup/tar_writer.h"
#include "backup_test_support.h"
#include "core/sha256.h"
#include "core/sqlite.h"
#include "db/database.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "db/sql_functions.h"
#include "json/encode.h"
#include "support/temp_dir.h"

namespace qm::backup::testing {

namespace afs = std::filesystem;
using testing_support::TempDir;

inline constexpr std::string_view kPassphrase = "correct horse battery staple";
inline constexpr std::string_view kTaskId = "6f1c1a4e-8b9a-4a53-9d5e-2f6f3c8d0a11";

// The CommandError `run` throws ("none" when it returns).
inline CommandError error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const CommandError& e) {
    return e;
  }
  return CommandError("none", "no error");
}

struct ArchiveEntry {
  std::string path;
  Bytes data;
};

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The open's refusal of an archive by the preflight with `message`.
inline CommandError preflight_rejected(std::string_view message) {
  return CommandError("backup/invalid-archive", "backup preflight rejected: " + std::string(message));
}

// `depth` objects nested in one another through the member "a".
inline std::string nested_objects(int depth) {
  std::string text;
  for (int i = 1; i < depth; ++i) text += "{\"a\":";
  return text + "{}" + std::string(static_cast<std::size_t>(depth - 1), '}');
}

inline std::string hex_sha256(const Bytes& data) {
  Sha256 digest;
  digest.update(std::span<const std::uint8_t>(data));
  return digest.finish_hex();
}

// A read-write connection to a database copy, triggers off and the program's SQL functions registered.
inline sql::Connection open_fixture_database(const afs::path& path) {
  sql::Connection conn = sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  db::register_sql_functions(conn);
  return conn;
}

// The database a fresh data directory of this build holds, in rollback mode, as the file `out`.
inline void write_build_database(const afs::path& out) {
  TempDir data;
  db::OpenedDatabase opened = db::open_database(data.path() / "data");
  opened.connection.exec("VACUUM INTO '" + out.string() + "'");
}

// A copy of a fresh database of this build (made once per test program) at `out`, changed by `change`.
inline void write_archive_database(const afs::path& out, const std::function<void(sql::Connection&)>& change = {}) {
  static const TempDir cache;
  const afs::path base = cache.path() / "base.sqlite";
  if (!afs::exists(base)) write_build_database(base);
  afs::copy_file(base, out, afs::copy_options::overwrite_existing);
  if (change) {
    sql::Connection conn = open_fixture_database(out);
    change(conn);
  }
}

// The row counts of every table as the export writes them into the manifest.
inline std::map<std::string, std::uint64_t> count_archive_tables(const afs::path& path) {
  sql::Connection conn = sql::Connection::open(path.string(), SQLITE_OPEN_READONLY);
  sql::Statement names = db::prepare_statement(
      conn, "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::map<std::string, std::uint64_t> counts;
  while (names.step()) {
    const std::string name(names.column_text(0));
    sql::Statement count = db::prepare_statement(conn, "SELECT count(*) FROM " + db::quote_sql_identifier(name));
    count.step();
    counts[name] = static_cast<std::uint64_t>(count.column_int64(0));
  }
  return counts;
}

// The manifest of a database and further members: format 2, schema 53, the database's counts, every
// member (the database included) in byte order of path.
inline BackupManifest manifest_for(const Bytes& database, const afs::path& database_file, std::vector<ArchiveEntry> members) {
  BackupManifest manifest;
  manifest.format = 2;
  manifest.schema_version = 53;
  manifest.tables = count_archive_tables(database_file);
  members.push_back(ArchiveEntry{"database.sqlite", database});
  for (const ArchiveEntry& m : members) manifest.files.push_back(CapturedFile{m.path, m.data.size(), hex_sha256(m.data)});
  std::sort(manifest.files.begin(), manifest.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  manifest.excluded = {"logs", "caches", "temporary-resources", "private-backup-staging", "staged-plugin-candidates",
                       "plugin-update-backups"};
  return manifest;
}

inline std::string manifest_json(const BackupManifest& manifest) { return json::encode_json_text(manifest); }

// A tar stream of the entries in the order given, ended by the writer's two zero blocks.
inline Bytes tar_of(const std::vector<ArchiveEntry>& entries) {
  VectorSink sink;
  TarWriter tar(sink);
  for (const ArchiveEntry& e : entries) {
    tar.begin_member(e.path, e.data.size());
    tar.write(e.data);
    tar.end_member();
  }
  tar.finish();
  return sink.data;
}

// A complete archive's parts: the database (changed by `change`), the members beside it, the manifest.
struct ArchiveParts {
  Bytes database;
  std::vector<ArchiveEntry> members;  // without the database and the manifest
  BackupManifest manifest;

  // The entries as the writer orders them: the manifest, the database, then the members.
  std::vector<ArchiveEntry> entries() const {
    std::vector<ArchiveEntry> out{{"manifest.json", bytes_of(manifest_json(manifest))}, {"database.sqlite", database}};
    out.insert(out.end(), members.begin(), members.end());
    return out;
  }
};

inline ArchiveParts archive_parts(const std::function<void(sql::Connection&)>& change = {},
                                  std::vector<ArchiveEntry> members = {}) {
  TempDir work;
  const afs::path file = work.path() / "database.sqlite";
  write_archive_database(file, change);
  ArchiveParts parts;
  parts.database = read_file(file);
  parts.members = members;
  parts.manifest = manifest_for(parts.database, file, std::move(members));
  return parts;
}

// A stage holding the manifest and the members, written directly (the reader's own result).
inline UnpackedArchive stage_archive(const BackupStaging& staging, const ArchiveParts& parts) {
  BackupStage stage = create_backup_stage(staging);
  for (const ArchiveEntry& e : parts.entries()) {
    const afs::path target = stage.directory() / e.path;
    afs::create_directories(target.parent_path());
    write_file(target, e.data);
  }
  return UnpackedArchive{std::move(stage), parts.manifest};
}

// The stage directories under a staging root.
inline std::vector<afs::path> stage_dirs(const afs::path& root) {
  std::vector<afs::path> out;
  if (!afs::exists(root)) return out;
  for (const auto& e : afs::directory_iterator(root))
    if (e.path().filename().string().starts_with("stage-")) out.push_back(e.path());
  return out;
}

// Every regular file below `dir`, as paths relative to it.
inline std::vector<std::string> files_below(const afs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : afs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(afs::relative(e.path(), dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qm::backup::testing
