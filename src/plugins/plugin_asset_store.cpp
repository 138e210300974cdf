#include "plugins/plugin_asset_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "blobs/blob_key.h"
#include "blobs/blob_key_rule.h"
#include "blobs/blob_settled_mark.h"
#include "blobs/blob_store.h"
#include "blobs/file_sha256.h"
#include "core/files.h"
#include "core/folder_flushes.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "db/query.h"
#include "json/encode.h"
#include "plugin_data/plugin_documents.h"
#include "plugins/plugin_asset_namespace.h"
#include "plugins/plugin_asset_reconcile.h"

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyPieceBytes = 65'536;
constexpr std::size_t kTempSuffixLength = 6;

CommandError input_size_changed_error() {
  return CommandError::plugin_invalid_argument("Asset input size changed");
}
CommandError bytes_unavailable_error() { return CommandError::fs_not_found("Private asset bytes are unavailable"); }

// The "blobs" folder, opened without following a link.
UniqueFd open_blob_folder(const fs::path& data_dir, FileSystem& disk) {
  UniqueFd dir;
  if (auto ec = disk.open(AT_FDCWD, blobs::blob_dir(data_dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, dir))
    throw map_io_error(ec);
  return dir;
}

// The temporary file of one store: removed when the store leaves before it took its final name.
class TempAssetFile {
 public:
  TempAssetFile(FileSystem& disk, int dir, std::string_view owner) : disk_(disk), dir_(dir) {
    const std::string prefix = plugin_asset_temp_prefix(owner);
    for (;;) {
      name_ = prefix + random_alphanumeric(kTempSuffixLength);
      const std::error_code ec = disk_.open(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644, fd_);
      if (!ec) return;
      if (ec != std::errc::file_exists) throw map_io_error(ec);
    }
  }
  ~TempAssetFile() {
    fd_ = UniqueFd();
    if (!name_.empty()) (void)disk_.unlink(dir_, name_.c_str());
  }
  TempAssetFile(const TempAssetFile&) = delete;
  TempAssetFile& operator=(const TempAssetFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // The file has its final name; nothing is left to remove.
  void placed() { name_.clear(); }

 private:
  FileSystem& disk_;
  int dir_;
  std::string name_;
  UniqueFd fd_;
};

// Copies exactly `size` bytes from `input` into `out` while hashing them, in pieces of 64 KiB; an input
// that delivers more or fewer bytes is refused, reading at most one piece past `size`.
std::string copy_and_hash(FileSystem& disk, int input, int out, std::uint64_t size) {
  std::vector<std::uint8_t> piece(kCopyPieceBytes);
  Sha256 hash;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(input, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw map_errno(errno);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) throw input_size_changed_error();
    const std::span<const std::uint8_t> bytes(piece.data(), static_cast<std::size_t>(n));
    if (auto ec = disk.write(out, bytes)) throw map_io_error(ec);
    hash.update(bytes);
  }
  if (total != size) throw input_size_changed_error();
  if (auto ec = disk.fsync(out)) throw map_io_error(ec);
  return hash.finish_hex();
}

// Gives the temporary file its final name without replacing one: a hard link fails on an existing target,
// and the temporary name goes once the final one is there. False when the target exists.
bool rename_no_replace(FileSystem& disk, int dir, const std::string& from, const std::string& to) {
  if (const std::error_code ec = disk.link(dir, from.c_str(), dir, to.c_str())) {
    if (ec == std::errc::file_exists) return false;
    throw map_io_error(ec);
  }
  (void)disk.unlink(dir, from.c_str());
  return true;
}

CommandError not_regular_error() {
  return CommandError::plugin_invalid_argument("Existing immutable asset is not a regular file");
}

// An existing file under the content's name must already hold exactly that content. It is opened once,
// without following a link, and hashed through that descriptor.
void check_existing_content(int dir, const std::string& name, std::string_view sha256, std::uint64_t size) {
  UniqueFd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.get() < 0) {
    if (errno == ELOOP) throw not_regular_error();
    throw map_errno(errno);
  }
  struct stat info {};
  if (::fstat(f.get(), &info) != 0) throw map_errno(errno);
  if (!S_ISREG(info.st_mode)) throw not_regular_error();
  const blobs::FileSha256 existing = blobs::hash_file_sha256(f.get());
  if (existing.sha256 != sha256 || existing.bytes_read != size)
    throw CommandError::plugin_invalid_argument("Existing immutable asset contents are damaged");
}

std::uint64_t input_size(int input) {
  struct stat info {};
  if (::fstat(input, &info) != 0) throw map_errno(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::string> live_storage_uri(sql::Connection& conn, std::string_view blob_key) {
  auto st = db::prepare_cached_statement(
      conn, "SELECT storage_uri FROM blob_objects WHERE key = ?1 AND deleted_at IS NULL");
  auto row = db::query_row_optional(*st, {blob_key}, [](const db::Row& r) { return r.optional_text(0); });
  if (!row) return std::nullopt;
  return std::move(*row);
}

}  // namespace

PluginAssetStored store_plugin_asset(sql::Connection& conn, const fs::path& data_dir, std::string_view owner,
                                     std::string_view key, std::optional<std::string_view> expected_revision,
                                     std::string_view name, std::string_view mime_type, UniqueFd input,
                                     FileSystem& disk) {
  check_asset_namespace_idle(conn, owner);
  check_asset_name_and_type(name, mime_type);
  const std::optional<plugin_data::PluginDocument> current = check_asset_revision(conn, owner, key, expected_revision);
  const PluginAssetUsage usage = plugin_asset_usage(conn, owner);
  const std::uint64_t size = input_size(input.get());
  const std::uint64_t replaced = current ? parse_asset_metadata(*current).size : 0;
  check_asset_admission(usage, size, !current, replaced);
  // Old leftovers go before anything is written; a namespace that cannot be reconciled takes no writes.
  reconcile_plugin_asset_blobs(conn, data_dir, owner);

  blobs::keep_blobs_unsettled(data_dir, disk);
  create_private_directories(blobs::blob_dir(data_dir), disk);
  const UniqueFd dir = open_blob_folder(data_dir, disk);
  std::string sha256;
  std::string blob_key;
  std::string file_name;
  bool placed = false;  // this store gave the content its name: no row names it until the record commits
  {
    TempAssetFile temp(disk, dir.get(), owner);
    sha256 = copy_and_hash(disk, input.get(), temp.fd(), size);
    input = UniqueFd();
    blob_key = plugin_asset_blob_key(owner, sha256);
    // Before the content takes the key's name (the temporary file goes when this refuses).
    blobs::admit_blob_key(conn, blob_key);
    file_name = blobs::percent_encode_blob_key(blob_key);
    if (rename_no_replace(disk, dir.get(), temp.name(), file_name)) {
      temp.placed();
      placed = true;
    } else {
      check_existing_content(dir.get(), file_name, sha256, size);
    }
  }

  PluginAsset asset;
  try {
    if (placed) {
      // Durable in the blob folder before the row names it.
      FolderFlushes flushes(disk);
      std::error_code ec = flushes.changed(dir.get());
      if (!ec) ec = flushes.flush();
      if (ec) throw map_io_error(ec);
    }
    asset = record_plugin_asset(conn, owner, key, name, mime_type, size, sha256, blob_key, file_name);
  } catch (const CommandError&) {
    // The content this store placed goes with it: no committed row names it, and no later clean-up could
    // tell it from one it must keep.
    if (placed) (void)disk.unlink(dir.get(), file_name.c_str());
    cleanup_plugin_asset_blobs(conn, data_dir, owner);
    throw;
  }
  const bool pending = cleanup_plugin_asset_blobs(conn, data_dir, owner);
  return PluginAssetStored{std::move(asset), pending};
}

PluginAsset record_plugin_asset(sql::Connection& conn, std::string_view owner, std::string_view key,
                                std::string_view name, std::string_view mime_type, std::uint64_t size,
                                std::string_view sha256, std::string_view blob_key, std::string_view file_name) {
  const std::string metadata =
      json::encode_json_text(AssetData{std::string(name), std::string(mime_type), size, std::string(sha256)});
  return sql::in_deferred_transaction(conn, [&] {
    blobs::register_blob_object(conn, blob_key, mime_type, static_cast<std::int64_t>(size), sha256, file_name);
    plugin_data::put_plugin_document(conn, owner, kAssetCollection, key, metadata, std::nullopt, std::nullopt);
    std::optional<PluginAsset> stored = get_plugin_asset(conn, owner, key);
    if (!stored) throw CommandError::plugin_invalid_argument("Stored asset disappeared");
    return std::move(*stored);
  });
}

OpenedPluginAsset open_plugin_asset(sql::Connection& conn, const fs::path& data_dir, std::string_view owner,
                                    std::string_view key, std::string_view expected_revision) {
  const std::optional<plugin_data::PluginDocument> document = check_asset_revision(conn, owner, key, expected_revision);
  if (!document) throw asset_conflict_error();
  const AssetData data = parse_asset_metadata(*document);
  const std::string blob_key = plugin_asset_blob_key(owner, data.sha256);
  const std::optional<std::string> location = live_storage_uri(conn, blob_key);
  if (!location) throw bytes_unavailable_error();
  const std::string file_name = blobs::percent_encode_blob_key(blob_key);
  if (!blobs::is_managed_blob_location(*location) ||
      blobs::join_managed_location(data_dir, *location) != blobs::blob_file_path(data_dir, file_name))
    throw asset_registry_outside_error();

  // Opened once: the descriptor that is hashed is the one handed out, so the bytes served are the bytes
  // verified whatever happens to the name meanwhile.
  UniqueFd dir(::open(blobs::blob_dir(data_dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) throw bytes_unavailable_error();
    if (errno == ENOTDIR || errno == ELOOP) throw asset_registry_outside_error();
    throw map_errno(errno);
  }
  UniqueFd file(::openat(dir.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) throw bytes_unavailable_error();
    if (errno == ELOOP) throw asset_registry_outside_error();
    throw map_errno(errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw map_errno(errno);
  if (!S_ISREG(info.st_mode)) throw asset_registry_outside_error();
  const blobs::FileSha256 actual = blobs::hash_file_sha256(file.get());
  if (actual.sha256 != data.sha256 || actual.bytes_read != data.size)
    throw CommandError::plugin_invalid_argument("Private asset bytes do not match their metadata");
  if (::lseek(file.get(), 0, SEEK_SET) != 0) throw map_errno(errno);
  return OpenedPluginAsset{std::move(file), decode_plugin_asset(*document)};
}

PluginAssetDeleted delete_plugin_asset(sql::Connection& conn, const fs::path& data_dir, std::string_view owner,
                                       std::string_view key, std::string_view expected_revision) {
  check_asset_namespace_idle(conn, owner);
  check_asset_revision(conn, owner, key, expected_revision);
  sql::in_deferred_transaction(conn, [&] {
    auto st = db::prepare_statement(
        conn, "DELETE FROM plugin_documents WHERE plugin_id = ?1 AND collection = ?2 AND id = ?3");
    db::execute(st, {owner, kAssetCollection, key});
  });
  return PluginAssetDeleted{true, cleanup_plugin_asset_blobs(conn, data_dir, owner)};
}

PluginAssetPageRequest check_plugin_asset_page_request(std::string owner, std::optional<std::string> after,
                                                       std::optional<std::uint64_t> limit) {
  check_asset_owner(owner);
  if (after) check_asset_key(*after);
  const std::uint64_t n = limit.value_or(50);
  if (n < 1 || n > 100) throw CommandError::plugin_invalid_argument("Asset page limit must be 1..100");
  return PluginAssetPageRequest{std::move(owner), std::move(after), n};
}

PluginAssetPage page_plugin_assets(sql::Connection& conn, const PluginAssetPageRequest& request) {
  std::vector<plugin_data::PluginDocument> documents = list_plugin_assets(conn, request.owner);
  if (documents.size() > kMaxAssetsPerOwner) throw asset_count_quota_error();
  // std::string compares its bytes as unsigned char: byte order, a prefix first.
  std::stable_sort(documents.begin(), documents.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  auto it = documents.begin();
  if (request.after) {
    it = std::upper_bound(documents.begin(), documents.end(), *request.after,
                          [](const std::string& after, const auto& d) { return after < d.id; });
  }
  PluginAssetPage page;
  for (; it != documents.end() && page.items.size() < request.limit + 1; ++it)
    page.items.push_back(decode_plugin_asset(*it));
  if (page.items.size() > request.limit) {
    page.items.pop_back();
    page.next_after = page.items.back().key;
  }
  return page;
}

PluginAssetPolicy plugin_asset_policy(sql::Connection& conn, std::string_view owner) {
  const PluginAssetUsage usage = plugin_asset_usage(conn, owner);
  PluginAssetPolicy policy;
  policy.used_assets = usage.assets;
  policy.used_bytes = usage.bytes;
  return policy;
}

}  // namespace qm::plugins
