// The two shared queries behind a plugin's storage usage: its key-value rows in `app_kv` (by the key
// prefix "quire-mark-plugin.<id>.") and its documents outside the host's collections (those whose name
// begins with '_', such as the asset records). Each answers a count and the UTF-8 byte total of the stored
// texts (cast to BLOB before length(), which would otherwise count characters); an empty set is 0 and 0.
//
// They run on the caller's connection under the `Db` lock and keep no state; failures are the query
// frame's CommandErrors (a negative sum cannot occur, and would be "db/error").
#pragma once

#include <cstdint>
#include <string_view>

#include "core/sqlite.h"
#include "json/record.h"

namespace qm::plugin_data {

// The usage of one of a plugin's stores: how many items and how many bytes of stored value.
struct StorageUsagePart {
  std::uint64_t items = 0;
  std::uint64_t value_bytes = 0;
  friend bool operator==(const StorageUsagePart&, const StorageUsagePart&) = default;
};

constexpr auto describe_record(json::RecordTag<StorageUsagePart>) {
  using namespace qm::json;
  return record<StorageUsagePart>("StorageUsagePart", Unknown::ignore, member("items", &StorageUsagePart::items),
                                  member("valueBytes", &StorageUsagePart::value_bytes));
}

inline constexpr std::string_view kPluginKvUsageSql =
    "SELECT count(*), coalesce(sum(length(CAST(value_json AS BLOB))),0) FROM app_kv WHERE "
    "substr(key,1,length(?1))=?1";
inline constexpr std::string_view kPluginDocumentsUsageSql =
    "SELECT count(*), coalesce(sum(length(CAST(json AS BLOB))),0) FROM plugin_documents WHERE plugin_id=?1 AND "
    "collection GLOB '[a-z0-9]*'";

// The rows whose key begins with `key_prefix` (a plain begins-with: a key equal to the prefix counts).
StorageUsagePart query_plugin_kv_usage(sql::Connection& conn, std::string_view key_prefix);
// The plugin's documents in collections whose name begins with a-z or 0-9.
StorageUsagePart query_plugin_documents_usage(sql::Connection& conn, std::string_view plugin_id);

}  // namespace qm::plugin_data
