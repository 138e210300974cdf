// The data stage of the preflight: what a restore relies on in the archive's rows, checked against the
// archive's other members.
#include <sqlite3.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "backup/backup_preflight.h"
#include "blobs/blob_key.h"
#include "blobs/blob_queries.h"
#include "core/utf8.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "library/library_queries.h"
#include "plugins/plugin_asset_namespace.h"
#include "plugins/plugin_ids.h"
#include "reading/reading_queries.h"
#include "secrets/secret_rows.h"

namespace qm::backup {

namespace {

// Bounds the event clocks as well as the schema versions; a clock may also be 0, a version may
// not.
constexpr std::int64_t kMaxVersionNumber = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::uint64_t kMaxPluginAssetBytes = 536'870'912;
constexpr std::uint64_t kMaxArchivePluginManifestBytes = 1'048'576;
constexpr std::string_view kSecretKeyMember = "secret.key";

[[noreturn]] void refuse_data(std::string_view message) {
  throw CommandError::backup_invalid_archive(std::string(message));
}

// An integer from 1 to 2^53 - 1 written without fraction or exponent.
bool is_version_number(const nlohmann::json& value) {
  // Unsigned is asked first because is_number_integer() is true for unsigned values too. A value
  // held as floating point, such as 1.0, passes neither test and is refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= kMaxVersionNumber;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= kMaxVersionNumber;
  return false;
}

// One JSON value of a stored text, read by the engine's strict reader with the limits of every other
// parse (a value nested past its depth budget is refused after that many bytes, never built as a tree);
// a refusal through map_json_error.
nlohmann::json parse_stored_json(std::string_view text) {
  try {
    return json::parse_json(text);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
}

// A stored event payload: one JSON value by the same reader and limits as the restore plan's event
// matching, so that the open refuses every payload the plan would; then an object. Only checked, never built.
void check_event_payload(std::string_view text) {
  // Two refusals for two cases: text that is not one complete value, such as an object cut off in
  // the middle, and a complete value of another kind, such as an array.
  const std::optional<char> start = json::complete_value_start(text);
  if (!start) refuse_data("invalid event payload JSON");
  if (*start != '{') refuse_data("event payload must be an object");
}

// Checks the rows one at a time in logical clock order, so the refusal that surfaces belongs to
// the earliest faulty event in that order. The count is answered only when every row has passed.
std::uint64_t preflight_events(sql::Connection& conn, const PreflightBudget& budget) {
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT id,type,schema_version,hlc_wall_ms,hlc_counter,hlc_device,actor_id,origin,created_at,payload_json,"
      "aggregate_type,aggregate_id FROM domain_events ORDER BY hlc_wall_ms,hlc_counter,hlc_device");
  std::uint64_t events = 0;
  while (st.step()) {
    check_preflight_budget(budget);
    const db::Row row(st);
    const std::int64_t schema_version = row.integer(2);
    const std::int64_t wall = row.integer(3);
    const std::int64_t counter = row.integer(4);
    // Schema version 1 is the only one accepted. Wall time and counter may each be 0 and go up to
    // 2^53 - 1, both ends included.
    if (schema_version != 1 || wall < 0 || wall > kMaxVersionNumber || counter < 0 || counter > kMaxVersionNumber)
      refuse_data("invalid event version or logical clock");
    // The id, type, device, actor, origin and creation time must each hold something other than
    // white space.
    for (const int col : {0, 1, 5, 6, 7, 8})
      if (!is_identity_text(row.text(col))) refuse_data("invalid event identity");
    // The aggregate columns are looser: NULL passes, and so does an empty or blank text. Only the
    // length limit and the ban on NUL bytes apply.
    for (const int col : {10, 11})
      if (row.type(col) != SQLITE_NULL && !is_aggregate_text(row.text(col))) refuse_data("invalid event identity");
    check_event_payload(row.text(9));
    ++events;
  }
  return events;
}

// Pairs the live blob rows with the "blobs/" members one to one. Each row looks up its member and
// takes it out of the map, so a second row leading to the same member finds nothing, and whatever
// is left at the end has no row. The map's keys are views into the manifest's paths, which must
// stay unchanged meanwhile.
std::uint64_t preflight_blobs(sql::Connection& conn, const BackupManifest& manifest, const PreflightBudget& budget) {
  std::map<std::string_view, const CapturedFile*> members;
  for (const CapturedFile& f : manifest.files)
    if (f.path.starts_with("blobs/")) members.emplace(f.path, &f);
  std::uint64_t blobs = 0;
  blobs::for_each_live_blob_row(conn, [&](const blobs::LiveBlobRow& row) {
    check_preflight_budget(budget);
    // The member path is derived from the key and the stored URI must equal it exactly, so a row
    // cannot point at another blob's member.
    const std::string expected = "blobs/" + blobs::percent_encode_blob_key(row.key);
    if (row.key.empty() || !row.storage_uri || *row.storage_uri != expected)
      refuse_data("invalid or unavailable blob reference");
    const auto member = members.find(expected);
    if (member == members.end()) refuse_data("registered blob is missing from archive");
    const CapturedFile& file = *member->second;
    // Erasing the map entry leaves `file` valid, since it refers to the manifest's own record.
    members.erase(member);
    // A NULL size or hash in the row is not compared. The sign is tested before the cast, because
    // -1 would otherwise turn into 2^64 - 1.
    if ((row.byte_size && (*row.byte_size < 0 || static_cast<std::uint64_t>(*row.byte_size) != file.byte_size)) ||
        (row.sha256 && *row.sha256 != file.sha256))
      refuse_data("blob registry differs from authenticated member");
    ++blobs;
  });
  if (!members.empty()) refuse_data("archive contains unregistered blob members");
  return blobs;
}

// Opens the stored secrets with the key in the unpacked stage directory and answers how many there
// were. A key member of a size other than 32 bytes counts as no key.
std::uint64_t preflight_credential_key(sql::Connection& conn, const UnpackedArchive& archive,
                                       const PreflightBudget& budget) {
  bool has_key = false;
  for (const CapturedFile& f : archive.manifest.files)
    if (f.path == kSecretKeyMember && f.byte_size == 32) has_key = true;
  return secrets::open_every_stored_secret(conn, archive.stage.directory(), [&] {
    check_preflight_budget(budget);
    // Refused from the callback and not up front, so an archive for which the callback is never
    // run passes without a key.
    if (!has_key) refuse_data("credential key is missing");
  });
}

// Works in two passes: the first indexes all member paths and collects the plugin trees, the
// second checks each tree's manifest. The manifest may come anywhere in the member list, so it can
// be looked up only once the index is complete. An id present under both "plugins/" and
// "bundled-plugins/" gives two trees.
std::set<std::string> preflight_archive_plugin_trees(const UnpackedArchive& archive, const PreflightBudget& budget) {
  std::map<std::string_view, const CapturedFile*> paths;
  std::set<std::string> trees;
  for (const CapturedFile& f : archive.manifest.files) {
    paths.emplace(f.path, &f);
    const std::string_view path = f.path;
    if (!path.starts_with("plugins/") && !path.starts_with("bundled-plugins/")) continue;
    const std::size_t first = path.find('/');
    const std::size_t second = path.find('/', first + 1);
    // For "plugins/abc/main.js" the slashes are at 7 and 11, so the id is the 3 characters "abc"
    // and the tree is "plugins/abc". A file directly under the root, such as "plugins/readme.txt",
    // has no second slash and is refused below.
    const std::string_view id = path.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    if (second == std::string_view::npos || !plugins::is_valid_plugin_id(id)) refuse_data("invalid installed plugin path");
    trees.insert(std::string(path.substr(0, second)));
  }
  for (const std::string& tree : trees) {
    check_preflight_budget(budget);
    const std::string manifest_path = tree + "/manifest.json";
    const auto found = paths.find(manifest_path);
    if (found == paths.end()) refuse_data("plugin manifest is missing");
    // The recorded size is tested before the file is opened, since the whole text is then read
    // into memory. Exactly 1'048'576 bytes still passes.
    if (found->second->byte_size > kMaxArchivePluginManifestBytes) refuse_data("plugin manifest exceeds limit");
    std::ifstream in(archive.stage.directory() / manifest_path, std::ios::binary);
    // Whatever kept the file from opening is reported as a missing file.
    if (!in) throw map_io_error(std::make_error_code(std::errc::no_such_file_or_directory));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw map_io_error(std::make_error_code(std::errc::io_error));
    const nlohmann::json manifest = parse_stored_json(text);
    const std::string_view id = std::string_view(tree).substr(tree.find('/') + 1);
    // A manifest that is not an object gets end() for both members. The condition below tests for
    // that before it dereferences either, and tests is_string() before get_ref, which throws on
    // another type; keep that order.
    const auto id_member = manifest.is_object() ? manifest.find("id") : manifest.end();
    const auto version = manifest.is_object() ? manifest.find("schemaVersion") : manifest.end();
    if (!manifest.is_object() || id_member == manifest.end() || !id_member->is_string() ||
        id_member->get_ref<const std::string&>() != id || version == manifest.end() || !is_version_number(*version))
      refuse_data("plugin manifest identity or schema version is invalid");
  }
  return trees;
}

// Three separate scans: the asset bytes of each plugin, the owner id of each plugin document, and
// the schema versions the plugin host keeps in app_kv.
void preflight_plugin_data(sql::Connection& conn, const PreflightBudget& budget) {
  {
    // DISTINCT makes the usage sum run once per plugin, however many asset documents it has.
    sql::Statement st = db::prepare_statement(conn, "SELECT DISTINCT plugin_id FROM plugin_documents WHERE collection=?1");
    const std::vector<std::string> owners =
        db::query_rows(st, {"_host_assets"}, [](const db::Row& row) { return row.text(0); });
    for (const std::string& owner : owners) {
      check_preflight_budget(budget);
      // Exactly 536'870'912 bytes is within the quota; one byte more is refused, with the quota
      // error in place of the invalid-archive one.
      if (plugins::plugin_asset_usage(conn, owner).bytes > kMaxPluginAssetBytes)
        throw CommandError::plugin_quota_exceeded("Asset namespace exceeds byte quota");
    }
  }
  {
    sql::Statement st = db::prepare_statement(conn, "SELECT plugin_id,collection,id FROM plugin_documents");
    while (st.step()) {
      check_preflight_budget(budget);
      if (!plugins::is_valid_plugin_id(db::Row(st).text(0))) refuse_data("invalid plugin document owner");
    }
  }
  constexpr std::string_view kSchemaPrefix = "quire-mark-plugin-host.schema.";
  // Comparing the leading substring keeps the match case-sensitive, which LIKE by default is not.
  // The literal must stay equal to kSchemaPrefix, whose length is used below to cut the id from
  // the key.
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT key,value_json FROM app_kv WHERE "
      "substr(key,1,length('quire-mark-plugin-host.schema.'))='quire-mark-plugin-host.schema.'");
  while (st.step()) {
    check_preflight_budget(budget);
    const db::Row row(st);
    const std::string key = row.text(0);
    const nlohmann::json value = parse_stored_json(row.text(1));
    // The key "quire-mark-plugin-host.schema.notes" leaves the id "notes". A stored 3 passes; 0,
    // 1.5 and the string "3" are refused.
    if (!plugins::is_valid_plugin_id(std::string_view(key).substr(kSchemaPrefix.size())) || !is_version_number(value))
      refuse_data("invalid stored plugin schema version");
  }
}

void preflight_virtual_books(sql::Connection& conn, const PreflightBudget& budget) {
  const std::optional<std::string> text = library::query_virtual_books_registry_for_preflight(conn);
  // An absent registry is read as an empty object, which is fine as long as no book has the
  // virtual format; the first such book is then refused at the end.
  const nlohmann::json registry = text ? parse_stored_json(*text) : nlohmann::json::object();
  if (!registry.is_object()) refuse_data("invalid virtual book registry");
  for (const auto& [book_id, binding] : registry.items()) {
    check_preflight_budget(budget);
    // Answers null for a binding that is not an object, a missing member and a member that is not
    // a string, so the caller has a single case to test.
    const auto field = [&](const char* name) -> const std::string* {
      if (!binding.is_object()) return nullptr;
      const auto it = binding.find(name);
      return it != binding.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* plugin_id = field("pluginId");
    const std::string* provider_id = field("providerId");
    // "key" only has to be a string and may be empty, while the provider id must not be blank.
    if (plugin_id == nullptr || !plugins::is_valid_plugin_id(*plugin_id) || provider_id == nullptr ||
        !is_identity_text(*provider_id) || field("key") == nullptr)
      refuse_data("invalid virtual book binding");
  }
  // Checked in this direction only: every virtual book needs a binding, but a binding whose book
  // does not exist is accepted.
  sql::Statement st = db::prepare_statement(conn, "SELECT id FROM books WHERE format='virtual'");
  while (st.step()) {
    check_preflight_budget(budget);
    if (!registry.contains(db::Row(st).text(0))) refuse_data("virtual book is missing its content binding");
  }
}

}  // namespace

// The limit counts bytes, not characters. Empty text passes.
bool is_aggregate_text(std::string_view text) {
  return text.size() <= kMaxEventTextBytes && text.find('\0') == std::string_view::npos;
}

// Trimming serves the test alone; a text with outer white space passes as it is if something
// remains.
bool is_identity_text(std::string_view text) { return is_aggregate_text(text) && !trim_unicode_white_space(text).empty(); }

// The first failing rule throws, so the order of the steps decides which message a backup with
// several faults gets. Counts are stored step by step: after a throw, `summary` keeps those of the
// steps already finished.
void preflight_backup_data(sql::Connection& conn, const UnpackedArchive& archive, const PreflightBudget& budget,
                           PreflightSummary& summary) {
  check_preflight_budget(budget);
  if (reading::query_has_pending_reading_sessions(conn)) refuse_data("backup v2 contains unclosed reading sessions");
  summary.counts.events = preflight_events(conn, budget);
  summary.counts.blobs = preflight_blobs(conn, archive.manifest, budget);
  if (library::query_has_missing_book_files(conn)) refuse_data("book original or ready cover is missing");
  summary.counts.credentials = preflight_credential_key(conn, archive, budget);
  summary.counts.plugin_programs = preflight_archive_plugin_trees(archive, budget).size();
  preflight_plugin_data(conn, budget);
  preflight_virtual_books(conn, budget);
  if (db::query_has_orphan_ai_messages(conn)) refuse_data("chat message has no conversation");
}

// The limit applies to distinct ids: one that is already in the set is found before the size is
// tested and is answered even when the set is full. The reference is to the set's own element, not
// to `id`.
const std::string& add_plugin_restore_owner(PluginRestoreOwners& owners, std::string_view id) {
  if (!plugins::is_valid_plugin_id(id)) throw plugin_restore_owners_error();
  if (const auto it = owners.find(id); it != owners.end()) return *it;
  if (owners.size() >= kMaxPluginRestoreOwners) throw plugin_restore_owners_error();
  return *owners.emplace(id).first;
}

CommandError plugin_restore_owners_error() {
  return CommandError::backup_incomplete("invalid or excessive plugin restore owners");
}

}  // namespace qm::backup
