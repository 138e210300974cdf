/*
 * Checks the rows of a backup's database against the archive's member files and against each
 * other, and counts what passed. One entry point runs all the rules; the other two split them into
 * the events and the rest, so that together they cover the same ground. Each rule stops at its
 * first fault by throwing. The DataRuleReading handed down through the calls decides the error
 * code, whether the message names the faulty item, and which checkpoint runs between units of
 * work. Nothing is kept from one call to the next.
 */
#include "backup/data_rules.h"

#include <sqlite3.h>

#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "blobs/blob_key.h"
#include "blobs/blob_queries.h"
#include "db/kv_entry_rules.h"
#include "db/query.h"
#include "db/row_text.h"
#include "db/schema_queries.h"
#include "events/event_rules.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "library/library_queries.h"
#include "plugins/plugin_asset_namespace.h"
#include "plugins/plugin_ids.h"
#include "reading/reading_queries.h"
#include "secrets/secret_rows.h"

namespace qm::backup {

namespace {

constexpr std::uint64_t kMaxPluginAssetBytes = 536'870'912;
constexpr std::uint64_t kMaxArchivePluginManifestBytes = 1'048'576;

// A refusal with its own code, ending with its item where the reader names items.
[[noreturn]] void refuse_with(const DataRuleReading& reading, CommandError error, std::string_view item) {
  // The error keeps the code it came with; `reading.code` is not applied here, unlike in refuse().
  if (reading.name_items) throw naming_item(std::move(error), item);
  throw error;
}

[[noreturn]] void refuse(const DataRuleReading& reading, std::string_view text, std::string_view item) {
  refuse_with(reading, CommandError(std::string(reading.code), std::string(text)), item);
}

// A refusal that concerns no one item.
[[noreturn]] void refuse_whole(const DataRuleReading& reading, std::string_view text) {
  throw CommandError(std::string(reading.code), std::string(text));
}

// The calls stand outside the try blocks below, so an error thrown by the checkpoint is not caught
// there and given an item's name.
void pass(const DataRuleReading& reading) {
  if (reading.checkpoint) reading.checkpoint();
}

// Walks the events in logical clock order, so that the fault reported is the one of the earliest
// faulty event.
std::uint64_t check_events(sql::Connection& conn, const DataRuleReading& reading) {
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT id,type,schema_version,hlc_wall_ms,hlc_counter,hlc_device,actor_id,origin,created_at,payload_json,"
      "aggregate_type,aggregate_id FROM domain_events ORDER BY hlc_wall_ms,hlc_counter,hlc_device");
  std::uint64_t events = 0;
  while (st.step()) {
    pass(reading);
    const db::Row row(st);
    // Read in place: the export reads every event of the library on its way to the archive. An id that
    // is no text is refused as the query frame refuses it; any other column in the wrong storage class
    // is refused naming the event.
    events::EventEnvelopeView envelope;
    // Read before the try block, because the handler there needs a valid id to name. The views
    // point into the statement's current row and must not be used after the next step().
    envelope.id = db::text_view(row, 0);
    std::optional<std::string_view> fault;
    try {
      envelope.schema_version = row.integer(2);
      envelope.wall_ms = row.integer(3);
      envelope.counter = row.integer(4);
      envelope.type = db::text_view(row, 1);
      envelope.device = db::text_view(row, 5);
      envelope.actor = db::text_view(row, 6);
      envelope.origin = db::text_view(row, 7);
      envelope.created_at = db::text_view(row, 8);
      // NULL is allowed in the aggregate columns, unlike in the text columns above.
      envelope.aggregate_type = db::optional_text_view(row, 10);
      envelope.aggregate_id = db::optional_text_view(row, 11);
      fault = events::event_envelope_fault(envelope);
      // The payload is looked at only when the envelope is sound, so an event with both faults is
      // refused for its envelope.
      if (!fault) fault = events::stored_payload_fault(db::text_view(row, 9));
    } catch (CommandError& e) {
      // The id's view is still valid: no other read touched its column.
      refuse_with(reading, std::move(e), envelope.id);
    }
    if (fault) refuse(reading, *fault, envelope.id);
    ++events;
  }
  return events;
}

// Each live row claims the member its key leads to and removes it from the map. A member claimed
// twice is thus missing the second time, and members left over have no row.
std::uint64_t check_blobs(sql::Connection& conn, const std::vector<CapturedFile>& files, const DataRuleReading& reading) {
  std::map<std::string_view, const CapturedFile*> members;
  for (const CapturedFile& f : files)
    if (f.path.starts_with("blobs/")) members.emplace(f.path, &f);
  std::uint64_t blobs = 0;
  blobs::for_each_live_blob_row(conn, [&](const blobs::LiveBlobRow& row) {
    pass(reading);
    // The path is worked out from the key, and the row's URI must match it to the byte.
    const std::string expected = "blobs/" + blobs::percent_encode_blob_key(row.key);
    if (row.key.empty() || !row.storage_uri || *row.storage_uri != expected)
      refuse(reading, "invalid or unavailable blob reference", row.key);
    const auto member = members.find(expected);
    if (member == members.end()) refuse(reading, "registered blob is missing from archive", row.key);
    const CapturedFile& file = *member->second;
    // `file` refers to the entry in `files`, not to the map, and stays valid after the erase.
    members.erase(member);
    // Size and hash are each compared only when the row has them. A negative size is refused
    // before the cast could make it a huge positive one.
    if ((row.byte_size && (*row.byte_size < 0 || static_cast<std::uint64_t>(*row.byte_size) != file.byte_size)) ||
        (row.sha256 && *row.sha256 != file.sha256))
      refuse(reading, "blob registry differs from authenticated member", row.key);
    ++blobs;
  });
  // The map is sorted by path, so the member named is the first in byte order, whatever the
  // archive's own order.
  if (!members.empty()) refuse(reading, "archive contains unregistered blob members", members.begin()->first);
  return blobs;
}

std::uint64_t check_credentials(sql::Connection& conn, const DataRuleMembers& members, const DataRuleReading& reading) {
  bool has_key = false;
  // A key member of any other length is treated as absent.
  for (const CapturedFile& f : members.files)
    if (f.path == kSecretKeyMember && f.byte_size == 32) has_key = true;
  return secrets::open_every_stored_secret(
      conn, members.directory,
      [&](std::string_view slot) {
        pass(reading);
        // Raised for the slot at hand, so a missing key matters only once there is a secret to
        // open.
        if (!has_key) refuse(reading, "credential key is missing", slot);
      },
      reading.name_items);
}

// The plugin tree set: "plugins/" or "bundled-plugins/" and an id, one per tree among the members.
std::set<std::string> check_plugin_trees(const DataRuleMembers& members, const DataRuleReading& reading) {
  std::map<std::string_view, const CapturedFile*> paths;
  std::set<std::string> trees;
  // All paths are indexed before a manifest is looked up, because a tree's manifest may come after
  // its other files.
  for (const CapturedFile& f : members.files) {
    paths.emplace(f.path, &f);
    const std::string_view path = f.path;
    if (!path.starts_with("plugins/") && !path.starts_with("bundled-plugins/")) continue;
    const std::size_t first = path.find('/');
    const std::size_t second = path.find('/', first + 1);
    // In "bundled-plugins/abc/x.js" the slashes are at 15 and 19, which gives the id "abc" and the
    // tree "bundled-plugins/abc". A path without a second slash belongs to no program directory
    // and is refused.
    const std::string_view id = path.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    if (second == std::string_view::npos || !plugins::is_valid_plugin_id(id))
      refuse(reading, "invalid installed plugin path", path);
    trees.insert(std::string(path.substr(0, second)));
  }
  for (const std::string& tree : trees) {
    pass(reading);
    const std::string manifest_path = tree + "/manifest.json";
    const auto found = paths.find(manifest_path);
    if (found == paths.end()) refuse(reading, "plugin manifest is missing", tree);
    // Tested on the recorded size, ahead of reading the file into memory.
    if (found->second->byte_size > kMaxArchivePluginManifestBytes) refuse(reading, "plugin manifest exceeds limit", tree);
    std::ifstream in(members.directory / manifest_path, std::ios::binary);
    if (!in) refuse_with(reading, map_io_error(std::make_error_code(std::errc::no_such_file_or_directory)), tree);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) refuse_with(reading, map_io_error(std::make_error_code(std::errc::io_error)), tree);
    nlohmann::json manifest;
    try {
      manifest = json::parse_json(text);
    } catch (const json::DecodeError& e) {
      // The reader's own text becomes the message, under `reading.code`.
      refuse(reading, e.text(), tree);
    }
    // The id in the manifest is checked against the directory name, the part of the tree after its
    // slash.
    if (!plugins::is_sound_plugin_manifest(manifest, std::string_view(tree).substr(tree.find('/') + 1)))
      refuse(reading, plugins::kInvalidPluginManifestIdentity, tree);
  }
  return trees;
}

void check_plugin_data(sql::Connection& conn, const DataRuleReading& reading) {
  {
    // One row per plugin that has asset documents, so each namespace is added up once.
    sql::Statement st = db::prepare_statement(conn, "SELECT DISTINCT plugin_id FROM plugin_documents WHERE collection=?1");
    const std::vector<std::string> owners =
        db::query_rows(st, {"_host_assets"}, [](const db::Row& row) { return row.text(0); });
    for (const std::string& owner : owners) {
      pass(reading);
      std::uint64_t bytes = 0;
      try {
        bytes = plugins::plugin_asset_usage(conn, owner).bytes;
      } catch (CommandError& e) {
        // An error from adding up the usage keeps its code and gains the owner's name.
        refuse_with(reading, std::move(e), owner);
      }
      if (bytes > kMaxPluginAssetBytes)
        refuse_with(reading, CommandError::plugin_quota_exceeded("Asset namespace exceeds byte quota"), owner);
    }
  }
  {
    sql::Statement st = db::prepare_statement(conn, "SELECT plugin_id,collection,id FROM plugin_documents");
    while (st.step()) {
      pass(reading);
      // The view is used up before the next step(), which would invalidate it.
      const std::string_view owner = db::text_view(db::Row(st), 0);
      if (!plugins::is_valid_plugin_id(owner)) refuse(reading, "invalid plugin document owner", owner);
    }
  }
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT key,value_json FROM app_kv WHERE "
      "substr(key,1,length('quire-mark-plugin-host.schema.'))='quire-mark-plugin-host.schema.'");
  // The query matches the key's leading part exactly, including case; id and version are then
  // judged together by the shared rule, which also says what item to name.
  while (st.step()) {
    pass(reading);
    const db::Row row(st);
    if (const std::optional<db::KvEntryFault> fault =
            db::plugin_schema_version_fault(db::text_view(row, 0), db::text_view(row, 1)))
      refuse(reading, fault->text, fault->item);
  }
}

void check_virtual_books(sql::Connection& conn, const DataRuleReading& reading) {
  const std::optional<std::string> text = library::query_virtual_books_registry_for_preflight(conn);
  if (!text) return;
  // The checkpoint is handed on so that a long registry can be cancelled midway.
  if (const std::optional<db::KvEntryFault> fault = db::virtual_book_registry_fault(*text, reading.checkpoint))
    refuse(reading, fault->text, fault->item);
}

void check_sessions(sql::Connection& conn, const DataRuleReading& reading) {
  if (reading::query_has_pending_reading_sessions(conn))
    refuse_whole(reading, "backup v2 contains unclosed reading sessions");
}

// The rules after the events', in their order.
PreflightCounts check_rest(sql::Connection& conn, const DataRuleMembers& members, const DataRuleReading& reading) {
  PreflightCounts counts;
  // The order of the steps decides which fault is reported when there are several. `counts.events`
  // is not set here; that is left to the caller.
  counts.blobs = check_blobs(conn, members.files, reading);
  if (const std::optional<std::string> book = library::query_first_book_missing_file(conn))
    refuse(reading, "book original or ready cover is missing", *book);
  counts.credentials = check_credentials(conn, members, reading);
  // An id found under both program roots counts twice, since the trees carry their root in the
  // name.
  counts.plugin_programs = check_plugin_trees(members, reading).size();
  check_plugin_data(conn, reading);
  check_virtual_books(conn, reading);
  if (const std::optional<std::string> message = db::query_first_orphan_ai_message(conn))
    refuse(reading, "chat message has no conversation", *message);
  return counts;
}

}  // namespace

PreflightCounts check_backup_data(sql::Connection& conn, const DataRuleMembers& members,
                                  const DataRuleReading& reading) {
  // Run before the first query, so a task that is already cancelled ends even when the tables are
  // empty.
  pass(reading);
  check_sessions(conn, reading);
  const std::uint64_t events = check_events(conn, reading);
  PreflightCounts counts = check_rest(conn, members, reading);
  counts.events = events;
  return counts;
}

// Leaves out the reading session rule, which check_backup_data_but_events covers. A caller that
// splits the work needs both calls for the full set of rules.
std::uint64_t check_backup_events(sql::Connection& conn, const DataRuleReading& reading) {
  pass(reading);
  return check_events(conn, reading);
}

// The answer's `events` is not a count of the events; that number comes from check_backup_events.
PreflightCounts check_backup_data_but_events(sql::Connection& conn, const DataRuleMembers& members,
                                             const DataRuleReading& reading) {
  pass(reading);
  check_sessions(conn, reading);
  return check_rest(conn, members, reading);
}

}  // namespace qm::backup
