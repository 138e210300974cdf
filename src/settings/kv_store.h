// The key-value settings store: the device-local table `app_kv`, one JSON text per key, stored and
// returned exactly as the caller gave it (never parsed here). It reads one value, applies a list of
// writes (inside the caller's transaction or as one batch transaction of its own) and replaces every key
// under a prefix.
//
// The entries that other readers take as they stand (db/kv_entry_rules.h: a plugin's stored schema
// version, the virtual book registry) are the one exception to "never parsed here": put_app_kv (and so
// write_app_kv_batch) and replace_app_kv_prefix refuse a value that breaks its rule before anything is
// written, "plugin/invalid-argument" with the rule's text (or the JSON reader's), ": " and its item (the
// plugin id, the registry's key, the book id). Every road that writes these keys (set_kv, set_kv_batch,
// replace_kv_prefix, an atomic commit's settings) passes here.
//
// Every function runs on the connection it is given with the `Db` lock held by its caller for the whole
// call. Statements are prepared anew on each call. Failures are CommandErrors through map_db_error
// ("db/locked", "fs/no-space" or "db/error"); a failed batch or replace leaves the table as it was.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/sqlite.h"

namespace qm::settings {

// One write of a batch: store `value` under `key`, or delete the row when `value` is absent.
struct KvWrite {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const KvWrite&, const KvWrite&) = default;
};

// The entries of a prefix replace: name (appended to the prefix) -> JSON text. The same type as the
// decoded "entries" argument (json::KvEntries).
using KvEntryMap = std::unordered_map<std::string, std::string>;

// The stored text of `key`, absent when it has no row.
std::optional<std::string> read_app_kv_value(sql::Connection& conn, std::string_view key);

// Every row, key -> stored text.
std::map<std::string, std::string> read_all_app_kv(sql::Connection& conn);

// The rules of db/kv_entry_rules.h over a batch's values and over the entries of a prefix replace (each
// under the prefix and its name): the first entry that breaks its rule is refused as described above. The
// writes below check them first; a caller that acts before it writes (a desktop synchronisation) checks
// them before it acts.
void check_app_kv_writes(std::span<const KvWrite> writes);
void check_app_kv_prefix_entries(std::string_view prefix, const KvEntryMap& entries);

// Applies the writes in list order, so of several writes of one key the last decides, once every value
// has kept its rule. Opens no transaction: the caller provides one. The first failing statement ends the
// list with its error; the writes before it are left for the caller's transaction to keep or roll back.
void put_app_kv(sql::Connection& conn, std::span<const KvWrite> writes);

// put_app_kv inside one "BEGIN DEFERRED" transaction: all writes stay, or none.
void write_app_kv_batch(sql::Connection& conn, std::span<const KvWrite> writes);

// The main window's placement text under "device:main-window-placement". A text equal to the stored one
// writes nothing, so updated_at names the last change of the placement.
void write_window_placement_json(sql::Connection& conn, std::string_view text);

// In one transaction: deletes every row whose key begins with `prefix` (compared literally, so "%" and
// "_" are ordinary characters; the empty prefix matches every key) and inserts each entry under the key
// prefix + name. Keys outside the prefix are not touched.
void replace_app_kv_prefix(sql::Connection& conn, std::string_view prefix, const KvEntryMap& entries);

}  // namespace qm::settings