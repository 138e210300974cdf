// The records and rules of plugin assets: a plugin's private files, each a "_host_assets" document of its
// owner (the metadata, `AssetData`) and a content-addressed blob "pluginasset:<owner>:<sha256>" (the
// bytes). This header owns the limits, the identifier rules (owner, key, name and media type), the blob
// key and file names of an owner, the error texts every asset operation shares, and the records that the
// asset operations answer with their JSON forms.
//
// Pure values and functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.h"
#include "json/record.h"
#include "plugin_data/plugin_documents.h"

namespace qm::plugins {

// ---- limits -------------------------------------------------------------------------------------------
inline constexpr std::uint64_t kMaxAssetBytes = 67'108'864;            // one asset; exactly this is allowed
inline constexpr std::uint64_t kMaxAssetsPerOwner = 256;
inline constexpr std::uint64_t kMaxAssetBytesPerOwner = 536'870'912;   // all assets of one owner
// One past the count quota, so that an overfull namespace shows.
inline constexpr std::int64_t kAssetDocumentReadLimit = 257;

// The reserved document collection of asset metadata; plugins cannot name it themselves.
inline constexpr std::string_view kAssetCollection = plugin_data::kHostAssetsCollection;
inline constexpr std::string_view kAssetBlobKeyPrefix = "pluginasset:";
inline constexpr std::string_view kAssetTempPrefix = ".pluginasset-";

// ---- identifiers --------------------------------------------------------------------------------------

// 1 to 128 bytes of A-Z, a-z, 0-9, "-", ".", ":" and "_".
bool is_valid_asset_key(std::string_view key);

// The owner rule (the plugin id rule), else "Invalid asset owner".
void check_asset_owner(std::string_view owner);
// The key rule, else "Invalid asset key".
void check_asset_key(std::string_view key);
// "Invalid asset name or media type" unless: the name is not empty once Unicode white space is trimmed
// from both ends (it is stored untrimmed), at most 1024 bytes, free of U+0000..U+001F and U+007F..U+009F,
// of "/" and "\", and neither "." nor ".."; the media type is 1 to 256 bytes of printable ASCII with
// exactly one "/".
void check_asset_name_and_type(std::string_view name, std::string_view mime_type);

// "pluginasset:" + owner + ":" + sha256.
std::string plugin_asset_blob_key(std::string_view owner, std::string_view sha256);
// The blob key of each stored asset metadata entry of a plugin, in order: "pluginasset:" + plugin id + ":"
// + what `parse_asset_name(entry)` answers. It validates and parses the entry (parse_asset_metadata) and
// returns the asset's name; its error stops the list.
template <class Entry, class ParseName>
std::vector<std::string> plugin_asset_blob_keys(std::string_view plugin_id, std::span<const Entry> entries,
                                                ParseName&& parse_asset_name) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const Entry& entry : entries) out.push_back(plugin_asset_blob_key(plugin_id, parse_asset_name(entry)));
  return out;
}
// "pluginasset:" + owner + ":", the start of every blob key of the owner.
std::string plugin_asset_blob_prefix(std::string_view owner);
// ".pluginasset-" + the owner's byte length + "-" + owner + "-": the start of the owner's temporary files
// in "blobs" (the length keeps "hell" from matching the files of "hello").
std::string plugin_asset_temp_prefix(std::string_view owner);

// ---- shared failures ----------------------------------------------------------------------------------
CommandError asset_conflict_error();           // plugin/asset-conflict
CommandError asset_namespace_busy_error();     // plugin/data-busy
CommandError asset_count_quota_error();        // plugin/quota-exceeded "Asset namespace exceeds count quota"
CommandError asset_quota_exceeded_error();     // plugin/quota-exceeded "Plugin asset quota exceeded"
CommandError asset_registry_outside_error();   // "Private asset registry points outside its owned file"

// ---- records ------------------------------------------------------------------------------------------

// The metadata of one asset: the JSON text of its "_host_assets" document, written compactly in this
// order. Decoding refuses unknown, missing and repeated members.
struct AssetData {
  std::string name;
  std::string mime_type;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const AssetData&, const AssetData&) = default;
};

constexpr auto describe_record(json::RecordTag<AssetData>) {
  using namespace qm::json;
  return record<AssetData>("AssetData", Unknown::refuse, member("name", &AssetData::name),
                           member("mimeType", &AssetData::mime_type), member("size", &AssetData::size),
                           member("sha256", &AssetData::sha256));
}

// One asset as callers see it: the document's id, revision and update time with the metadata's name, media
// type and size (the digest stays inside).
struct PluginAsset {
  std::string key;
  std::string revision;
  std::string name;
  std::string mime_type;
  std::uint64_t size = 0;
  std::string updated_at;
  friend bool operator==(const PluginAsset&, const PluginAsset&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginAsset>) {
  using namespace qm::json;
  return record<PluginAsset>("PluginAsset", Unknown::ignore, member("key", &PluginAsset::key),
                             member("revision", &PluginAsset::revision), member("name", &PluginAsset::name),
                             member("mimeType", &PluginAsset::mime_type), member("size", &PluginAsset::size),
                             member("updatedAt", &PluginAsset::updated_at));
}

// One page of an owner's assets in ascending byte order of key; `next_after` is the last key when more
// follow.
struct PluginAssetPage {
  std::vector<PluginAsset> items;
  std::optional<std::string> next_after;
  friend bool operator==(const PluginAssetPage&, const PluginAssetPage&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginAssetPage>) {
  using namespace qm::json;
  return record<PluginAssetPage>("PluginAssetPage", Unknown::ignore, member("items", &PluginAssetPage::items),
                                 member("nextAfter", &PluginAssetPage::next_after));
}

// What the program does with an owner's assets, and the quota in use.
struct PluginAssetPolicy {
  std::string storage = "local";
  std::string backup = "complete";
  std::string uninstall = "delete";
  std::uint64_t max_assets = kMaxAssetsPerOwner;
  std::uint64_t max_bytes = kMaxAssetBytesPerOwner;
  std::uint64_t max_asset_bytes = kMaxAssetBytes;
  std::uint64_t used_assets = 0;
  std::uint64_t used_bytes = 0;
  friend bool operator==(const PluginAssetPolicy&, const PluginAssetPolicy&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginAssetPolicy>) {
  using namespace qm::json;
  using P = PluginAssetPolicy;
  return record<P>("PluginAssetPolicy", Unknown::ignore, member("storage", &P::storage),
                   member("backup", &P::backup), member("uninstall", &P::uninstall),
                   member("maxAssets", &P::max_assets), member("maxBytes", &P::max_bytes),
                   member("maxAssetBytes", &P::max_asset_bytes), member("usedAssets", &P::used_assets),
                   member("usedBytes", &P::used_bytes));
}

// The answer of a store: the asset as read back inside the writing transaction, and whether the clean-up
// after the commit failed and waits for a later reconciliation.
struct PluginAssetStored {
  PluginAsset asset;
  bool cleanup_pending = false;
  friend bool operator==(const PluginAssetStored&, const PluginAssetStored&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginAssetStored>) {
  using namespace qm::json;
  return record<PluginAssetStored>("PluginAssetStoreResult", Unknown::ignore,
                                   member("asset", &PluginAssetStored::asset),
                                   member("cleanupPending", &PluginAssetStored::cleanup_pending));
}

// The answer of a delete: `deleted` is always true when it succeeds.
struct PluginAssetDeleted {
  bool deleted = true;
  bool cleanup_pending = false;
  friend bool operator==(const PluginAssetDeleted&, const PluginAssetDeleted&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginAssetDeleted>) {
  using namespace qm::json;
  return record<PluginAssetDeleted>("PluginAssetDeleteResult", Unknown::ignore,
                                    member("deleted", &PluginAssetDeleted::deleted),
                                    member("cleanupPending", &PluginAssetDeleted::cleanup_pending));
}

// An asset opened as a sealed resource: the resource's id and size with the asset's name and media type.
struct PluginAssetHandle {
  std::string id;
  std::uint64_t size = 0;
  std::string name;
  std::string mime_type;
  friend bool operator==(const PluginAssetHandle&, const PluginAssetHandle&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginAssetHandle>) {
  using namespace qm::json;
  return record<PluginAssetHandle>("PluginAssetHandle", Unknown::ignore, member("id", &PluginAssetHandle::id),
                                   member("size", &PluginAssetHandle::size),
                                   member("name", &PluginAssetHandle::name),
                                   member("mimeType", &PluginAssetHandle::mime_type));
}

}  // namespace qm::plugins
