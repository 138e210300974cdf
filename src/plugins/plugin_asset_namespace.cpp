/*
 * Turns an owner's stored asset documents into checked metadata and decides whether a change to
 * them may go ahead. Single reads, listings and usage totals pass the owner check before they
 * reach the document store, and stored JSON becomes usable only through one parser, so a damaged
 * document throws instead of being counted or returned. Admission works purely on the totals
 * handed to it, so these must come from the same locked stretch as the write.
 */
#include "plugins/plugin_asset_namespace.h"

#include "core/hex.h"
#include "json/decode.h"
#include "json/decode_error.h"
#include "plugin_data/plugin_documents.h"
#include "plugins/plugin_asset_queries.h"

namespace qm::plugins {

void check_asset_namespace_idle(sql::Connection& conn, std::string_view owner) {
  check_asset_owner(owner);
  if (query_plugin_update_pending_for_assets(conn, owner)) throw asset_namespace_busy_error();
}

AssetData parse_asset_metadata(const plugin_data::PluginDocument& document) {
  check_asset_key(document.id);
  AssetData data;
  try {
    data = json::decode_json<AssetData>(document.json);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
  // Bounding each size here also keeps the usage sum small: even 257 documents of 64 MiB stay far
  // below the 64-bit limit.
  if (data.size > kMaxAssetBytes || !is_lower_hex(data.sha256, 64))
    throw CommandError::plugin_invalid_argument("Invalid persisted asset metadata");
  check_asset_name_and_type(data.name, data.mime_type);
  return data;
}

PluginAsset decode_plugin_asset(const plugin_data::PluginDocument& document) {
  AssetData data = parse_asset_metadata(document);
  return PluginAsset{document.id, document.revision, std::move(data.name), std::move(data.mime_type), data.size,
                     document.updated_at};
}

std::optional<plugin_data::PluginDocument> check_asset_revision(sql::Connection& conn, std::string_view owner,
                                                                std::string_view key,
                                                                std::optional<std::string_view> expected_revision) {
  check_asset_owner(owner);
  check_asset_key(key);
  std::optional<plugin_data::PluginDocument> document =
      plugin_data::get_plugin_document(conn, owner, kAssetCollection, key);
  if (!document && !expected_revision) return std::nullopt;
  // Three cases conflict: the document is gone, it exists though the caller expected a new key, or
  // its revision differs. With "r2" stored, expecting "r1" or nothing throws.
  if (!document || !expected_revision || *expected_revision != document->revision) throw asset_conflict_error();
  parse_asset_metadata(*document);
  return document;
}

PluginAssetUsage plugin_asset_usage(sql::Connection& conn, std::string_view owner) {
  const std::vector<plugin_data::PluginDocument> documents = list_plugin_assets(conn, owner);
  PluginAssetUsage usage;
  for (const plugin_data::PluginDocument& document : documents) usage.bytes += parse_asset_metadata(document).size;
  // After the parsing: a broken document wins over the count.
  if (documents.size() > kMaxAssetsPerOwner) throw asset_count_quota_error();
  usage.assets = documents.size();
  return usage;
}

void check_asset_admission(const PluginAssetUsage& usage, std::uint64_t size, bool new_key,
                           std::uint64_t replaced_size) {
  if (size > kMaxAssetBytes) throw asset_quota_exceeded_error();
  // A replacement leaves the count unchanged, so a full namespace still accepts it.
  if (new_key && usage.assets >= kMaxAssetsPerOwner) throw asset_quota_exceeded_error();
  // At most 256 sizes of at most 64 MiB each: the sum cannot overflow, and the replaced size is part of it.
  if (usage.bytes + size - replaced_size > kMaxAssetBytesPerOwner) throw asset_quota_exceeded_error();
}

std::vector<plugin_data::PluginDocument> list_plugin_assets(sql::Connection& conn, std::string_view owner) {
  check_asset_owner(owner);
  return plugin_data::list_plugin_documents(conn, owner, kAssetCollection, std::nullopt, kAssetDocumentReadLimit,
                                            /*oldest_first=*/true);
}

std::optional<PluginAsset> get_plugin_asset(sql::Connection& conn, std::string_view owner, std::string_view key) {
  check_asset_owner(owner);
  check_asset_key(key);
  const std::optional<plugin_data::PluginDocument> document =
      plugin_data::get_plugin_document(conn, owner, kAssetCollection, key);
  // A missing asset is a normal answer, but a damaged one throws.
  if (!document) return std::nullopt;
  return decode_plugin_asset(*document);
}

}  // namespace qm::plugins
