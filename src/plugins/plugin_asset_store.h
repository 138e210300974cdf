// The operations on one owner's assets: storing content from an open file, opening verified content,
// deleting, paging and the policy. Content is written once and never changed in place: a content file is
// named after the SHA-256 of its bytes, placed by a rename that never replaces a file, and durable before
// any row names it; the metadata document and the blob registration change together in one transaction;
// files no metadata names any more go only after that commit (plugin_asset_reconcile.h).
//
// Every operation takes the connection and runs while the caller holds the `Db` lock, file work included,
// so no two asset operations interleave. Failures are thrown as CommandError; a failed store leaves the
// database as it was and no temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/sqlite.h"
#include "core/unique_fd.h"
#include "plugins/plugin_asset_records.h"

namespace qm::plugins {

// Stores the content of `input` (an open file positioned at the start of the content, closed when the call
// ends whatever the outcome) as the asset `key`: without an expected revision the key must be new, with one
// the asset of exactly that revision is replaced. The content's size is taken from the file before the
// copy; a file that delivers more or fewer bytes fails with "Asset input size changed".
PluginAssetStored store_plugin_asset(sql::Connection& conn, const std::filesystem::path& data_dir,
                                     std::string_view owner, std::string_view key,
                                     std::optional<std::string_view> expected_revision, std::string_view name,
                                     std::string_view mime_type, UniqueFd input,
                                     FileSystem& fs = posix_file_system());

// The transactional half of a store, for content already in place as blobs/<file_name>: registers the
// blob and writes the metadata document in one "BEGIN DEFERRED" transaction and answers the asset as read
// back inside it ("Stored asset disappeared" when it cannot be).
PluginAsset record_plugin_asset(sql::Connection& conn, std::string_view owner, std::string_view key,
                                std::string_view name, std::string_view mime_type, std::uint64_t size,
                                std::string_view sha256, std::string_view blob_key, std::string_view file_name);

struct OpenedPluginAsset {
  UniqueFd file;  // open for reading at offset 0; the very descriptor the content was verified through
  PluginAsset asset;
};
// The asset of exactly `expected_revision` with its content opened once and hashed through that
// descriptor: "Private asset bytes are unavailable" (no live row or no file), "Private asset registry
// points outside its owned file" (another location, a link or not a regular file), "Private asset bytes do
// not match their metadata" (digest or length differ). Opening does not apply the busy rule.
OpenedPluginAsset open_plugin_asset(sql::Connection& conn, const std::filesystem::path& data_dir,
                                    std::string_view owner, std::string_view key, std::string_view expected_revision);

// Deletes the asset of exactly `expected_revision`; its blob and file go with the clean-up after the
// commit unless another key of the owner holds the same content.
PluginAssetDeleted delete_plugin_asset(sql::Connection& conn, const std::filesystem::path& data_dir,
                                       std::string_view owner, std::string_view key,
                                       std::string_view expected_revision);

// A page request whose arguments have been checked: the owner rule, `after` by the key rule, the limit
// (50 when absent) within 1..100 ("Asset page limit must be 1..100"). Checked before any state is taken.
struct PluginAssetPageRequest {
  std::string owner;
  std::optional<std::string> after;
  std::uint64_t limit = 50;
};
PluginAssetPageRequest check_plugin_asset_page_request(std::string owner, std::optional<std::string> after,
                                                       std::optional<std::uint64_t> limit);
// Up to `limit` assets whose keys sort after `after` in ascending byte order, and the last key when more
// follow. An overfull namespace is "Asset namespace exceeds count quota".
PluginAssetPage page_plugin_assets(sql::Connection& conn, const PluginAssetPageRequest& request);

// The fixed policy with the owner's usage.
PluginAssetPolicy plugin_asset_policy(sql::Connection& conn, std::string_view owner);

}  // namespace qm::plugins
