// An owner's asset namespace as the database holds it: the busy rule (no change while a plugin update of
// the owner is in progress), the reading of a "_host_assets" document as `AssetData` and `PluginAsset`, the
// revision check that guards every change and open, the usage that the quotas count, the admission of a
// write, and the two reads that the asset commands answer from.
//
// Every function takes the open connection, as a rule the one behind the `Db` lock, which the caller holds
// for the whole operation. They only read; every failure is thrown as CommandError and leaves nothing
// changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "plugin_data/plugin_document_records.h"
#include "plugins/plugin_asset_records.h"

namespace qm::plugins {

// The owner rule, then plugin/data-busy "Asset namespace is undergoing an update" while a
// `plugin_update_journal` row exists for the owner.
void check_asset_namespace_idle(sql::Connection& conn, std::string_view owner);

// The document's id by the key rule, its JSON text as `AssetData` ("internal" with the reader's text),
// a size of at most 64 MiB and a digest of 64 lower-case hex digits ("Invalid persisted asset metadata"),
// then the name and media type rule.
AssetData parse_asset_metadata(const plugin_data::PluginDocument& document);
// parse_asset_metadata, combined with the document's id, revision and update time.
PluginAsset decode_plugin_asset(const plugin_data::PluginDocument& document);

// The current document when `expected_revision` matches it byte for byte (its metadata must parse), none
// when there is no document and no revision was expected (a new asset), else plugin/asset-conflict.
std::optional<plugin_data::PluginDocument> check_asset_revision(sql::Connection& conn, std::string_view owner,
                                                                std::string_view key,
                                                                std::optional<std::string_view> expected_revision);

struct PluginAssetUsage {
  std::uint64_t assets = 0;  // number of asset documents
  std::uint64_t bytes = 0;   // sum of their sizes
  friend bool operator==(const PluginAssetUsage&, const PluginAssetUsage&) = default;
};
// The owner rule, then every asset document parsed (the first failure is the answer) and counted; more
// than 256 documents give plugin/quota-exceeded "Asset namespace exceeds count quota".
PluginAssetUsage plugin_asset_usage(sql::Connection& conn, std::string_view owner);

// plugin/quota-exceeded "Plugin asset quota exceeded" unless a content of `size` bytes may be stored: at
// most 64 MiB, a new key only below 256 assets, and the owner's bytes with `replaced_size` taken off and
// `size` added at most 512 MiB.
void check_asset_admission(const PluginAssetUsage& usage, std::uint64_t size, bool new_key,
                           std::uint64_t replaced_size);

// The owner rule, then at most 257 of its "_host_assets" documents, by updated_at and then id ascending.
std::vector<plugin_data::PluginDocument> list_plugin_assets(sql::Connection& conn, std::string_view owner);

// The owner rule, the key rule, then the asset or none.
std::optional<PluginAsset> get_plugin_asset(sql::Connection& conn, std::string_view owner, std::string_view key);

}  // namespace qm::plugins
