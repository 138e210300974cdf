#include "plugins/plugin_asset_reconcile.h"

#include <charconv>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "blobs/blob_key.h"
#include "blobs/blob_store.h"
#include "blobs/deleted_blob_file_rule.h"
#include "core/command_error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "db/query.h"
#include "plugin_data/plugin_document_records.h"
#include "plugins/plugin_asset_namespace.h"
#include "plugins/plugin_asset_queries.h"
#include "plugins/plugin_ids.h"

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEncodedContentPrefix = "pluginasset%3A";
constexpr std::string_view kEncodedColon = "%3A";

// A content file, or a folder in a content file's place: both go.
void remove_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  if (!ec && fs::is_directory(status)) {
    fs::remove_all(entry.path(), ec);
  } else {
    ec.clear();
    fs::remove(entry.path(), ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) throw map_io_error(ec);
}

// Whether the content file at `path` is the one left for the key's deleted row: a database put back from
// an older copy may hold the key deleted while the file is the asset stored again since.
bool left_for_deleted_asset(sql::Connection& conn, std::string_view key, const fs::path& path) {
  const std::optional<blobs::DeletedBlobRow> row = blobs::query_deleted_blob_row(conn, key);
  FileStamp seen;
  return row && blobs::left_for_deleted_row(*row, path, seen);
}

}  // namespace

void reconcile_plugin_asset_blobs(sql::Connection& conn, const fs::path& data_dir, std::string_view owner) {
  check_asset_namespace_idle(conn, owner);
  const std::vector<plugin_data::PluginDocument> documents = list_plugin_assets(conn, owner);
  if (documents.size() > kMaxAssetsPerOwner) throw asset_count_quota_error();
  std::set<std::string, std::less<>> expected_keys;
  for (const plugin_data::PluginDocument& document : documents)
    expected_keys.insert(plugin_asset_blob_key(owner, parse_asset_metadata(document).sha256));

  const std::string prefix = plugin_asset_blob_prefix(owner);
  const std::vector<AssetBlobRow> rows = query_asset_blob_rows(conn, prefix);
  // A row that names a file other than its own could make the removals below reach a foreign file.
  for (const AssetBlobRow& row : rows) {
    if (row.storage_uri && *row.storage_uri != blobs::blob_storage_uri(blobs::percent_encode_blob_key(row.key)))
      throw asset_registry_outside_error();
  }
  std::set<std::string, std::less<>> dropped;
  for (const AssetBlobRow& row : rows) {
    if (expected_keys.contains(row.key)) continue;
    blobs::delete_blob_object(conn, data_dir, row.key);
    dropped.insert(blobs::percent_encode_blob_key(row.key));
  }

  std::error_code ec;
  fs::directory_iterator it(blobs::blob_dir(data_dir), ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) throw map_io_error(ec);
  std::set<std::string, std::less<>> expected_files;
  for (const std::string& key : expected_keys) expected_files.insert(blobs::percent_encode_blob_key(key));
  const std::string encoded_prefix = blobs::percent_encode_blob_key(prefix);
  const std::string temp_prefix = plugin_asset_temp_prefix(owner);
  std::vector<blobs::DeletedBlobFile> deleted_files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw map_io_error(ec);
    const std::string name = utf8_lossy(it->path().filename().native());
    if (name.starts_with(encoded_prefix)) {
      // Content no document names: the file left for a row marked deleted goes once that mark is on disk
      // (the rows dropped above already wait so); a file that no row names stays, such as the contents
      // beside a database lost or put back from an older copy, and so does one stored again since.
      if (expected_files.contains(name) || dropped.contains(name)) continue;
      const std::string key = blobs::decode_blob_file_name(name);
      if (blobs::percent_encode_blob_key(key) == name && left_for_deleted_asset(conn, key, it->path()))
        deleted_files.push_back({key, blobs::blob_storage_uri(name)});
    } else if (name.starts_with(temp_prefix)) {
      remove_entry(*it);
    }
  }
  if (ec) throw map_io_error(ec);
  blobs::remove_deleted_blob_files(conn, data_dir, std::move(deleted_files));
}

bool cleanup_plugin_asset_blobs(sql::Connection& conn, const fs::path& data_dir, std::string_view owner) {
  try {
    reconcile_plugin_asset_blobs(conn, data_dir, owner);
    return false;
  } catch (const CommandError& e) {
    log::warn(kPluginAssetsLogTarget, "Plugin asset cleanup deferred: {}", e.display());
    return true;
  }
}

std::optional<std::string> plugin_asset_file_owner(std::string_view name) {
  std::string_view candidate;
  if (name.size() >= 14 && name.starts_with(kEncodedContentPrefix)) {
    const std::string_view rest = name.substr(kEncodedContentPrefix.size());
    const std::size_t end = rest.find(kEncodedColon);
    if (end == std::string_view::npos) return std::nullopt;
    candidate = rest.substr(0, end);
  } else if (name.size() >= 13 && name.starts_with(kAssetTempPrefix)) {
    std::string_view rest = name.substr(kAssetTempPrefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view digits = rest.substr(0, dash);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::size_t length = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    rest.remove_prefix(dash + 1);
    if (rest.size() <= length || rest[length] != '-') return std::nullopt;
    candidate = rest.substr(0, length);
  } else {
    return std::nullopt;
  }
  if (!is_valid_plugin_id(candidate)) return std::nullopt;
  return std::string(candidate);
}

bool recover_plugin_assets(sql::Connection& conn, const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(blobs::blob_dir(data_dir), ec);
  if (ec == std::errc::no_such_file_or_directory) return true;
  if (ec) {
    log::warn(kPluginAssetsLogTarget, "Cannot enumerate plugin asset recovery files: {}",
              map_io_error(ec).display());
    return false;
  }
  std::set<std::string> owners;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto owner = plugin_asset_file_owner(utf8_lossy(it->path().filename().native())))
      owners.insert(std::move(*owner));
  }
  // A failing step of the folder scan ends the scan; the owners found so far are still cleaned.
  bool whole = !ec;
  if (ec)
    log::warn(kPluginAssetsLogTarget, "Cannot inspect plugin asset recovery entry: {}", map_io_error(ec).display());
  for (const std::string& owner : owners) whole = !cleanup_plugin_asset_blobs(conn, data_dir, owner) && whole;
  return whole;
}

}  // namespace qm::plugins
