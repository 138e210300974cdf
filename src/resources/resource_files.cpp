/*
 * Keeps a table of short-lived temporary files: registering or appending fills an entry,
 * committing seals it, and reads, exports and native hand-overs accept sealed entries only.
 * Operations that look an id up first sweep out what has expired by the caller's `now`, so an
 * expired id and an unknown one fail alike. read_resource and save_resource pass through
 * guarded_by_context, which proves a context entry's revision and then runs the same range or
 * export function that serves other entries.
 */
#include "resources/resource_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/files.h"
#include "core/transaction.h"
#include "core/uuid.h"
#include "resources/data_dir_guard.h"
#include "resources/resource_errors.h"
#include "db/db.h"

namespace qm::resources {

namespace {

// Makes no expiry check of its own, so callers sweep first. The reference survives changes to
// other entries, as a std::map never moves its nodes, but not the erasure of this one.
ResourceEntry& live_entry(ResourceTable& table, std::string_view id) {
  const auto it = table.entries.find(id);
  if (it == table.entries.end()) throw resource_expired_or_released();
  return it->second;
}

std::uint64_t total_size(const ResourceTable& table) {
  std::uint64_t total = 0;
  for (const auto& [id, entry] : table.entries) total += entry.size;
  return total;
}

void flush_to_disk(FileSystem& fs, const ResourceEntry& entry) {
  if (auto ec = fs.fsync(entry.file.get())) throw map_io_error(ec);
}

// The guard of read_resource and save_resource: a context resource is used only while the revision it
// was committed against is still current, proven in a transaction that is never committed.
template <class Use>
auto guarded_by_context(db::Db& db, const ContextProof& proof, ResourceTable& table, Instant now,
                        std::string_view id, Use&& use) -> decltype(use()) {
  expire_resources(table, now);
  const ResourceEntry& entry = live_entry(table, id);
  if (!entry.context_revision) return use();
  const std::string revision = *entry.context_revision;
  if (!proof.check_context_source_revision) throw internal_error("context resources are not available in this build");
  // `use` runs only after the proof has passed, within the same transaction. The rollback undoes
  // database work alone: bytes read or a file exported by `use` stay.
  return db.with([&](sql::Connection& conn) {
    return sql::in_rolled_back_transaction(conn, [&] {
      proof.check_context_source_revision(conn, revision);
      return use();
    });
  });
}

}  // namespace

std::filesystem::path default_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

// Erasing an entry leaves any reference to it dangling, so references into the table must be taken
// after the sweep.
void expire_resources(ResourceTable& table, Instant now) {
  std::erase_if(table.entries, [&](const auto& item) { return now - item.second.created_at >= kResourceLifetime; });
}

ResourceHandle register_resource_file(ResourceTable& table, Instant now, std::optional<UniqueFd> source) {
  // Taken over here, so that it is closed on every path, the early failures included.
  const std::optional<UniqueFd> owned_source = std::move(source);
  expire_resources(table, now);
  if (table.entries.size() >= kMaxLiveResources) throw resource_quota_exceeded();
  const std::uint64_t total = total_size(table);
  // The subtraction is unsigned and would wrap to a huge number if the total were past the
  // maximum, hence the zero. With 1,610,612,736 bytes held, room is 536,870,912, which is below
  // the cap for one resource and so becomes the limit.
  const std::uint64_t room = total >= kMaxTotalResourceBytes ? 0 : kMaxTotalResourceBytes - total;
  const std::uint64_t limit = std::min(room, kMaxResourceBytes);

  ResourceEntry entry;
  entry.file = create_anonymous_file(table.temp_dir);
  if (owned_source) {
    const int in = owned_source->get();
    struct stat info {};
    if (::fstat(in, &info) != 0) throw map_errno(errno);
    // Only a regular file has bytes to snapshot; a pipe or device could block or never end.
    if (!S_ISREG(info.st_mode)) throw resource_not_regular_file();
    if (static_cast<std::uint64_t>(info.st_size) > limit) throw resource_quota_exceeded();
    // One byte past the limit tells a source that grew during the copy from one that fits exactly.
    std::uint64_t copied = 0;
    if (auto ec = copy_file_bytes(in, std::nullopt, entry.file.get(), 0, limit + 1, copied)) throw map_io_error(ec);
    if (copied > limit) throw resource_quota_exceeded();
    entry.size = copied;
    entry.sealed = true;
  }
  entry.created_at = now;
  ResourceHandle handle{new_uuid_v4(), entry.size};
  // Registration comes last: a throw on the way here destroys the local entry, which closes its
  // file, and the table never sees it.
  table.entries.emplace(handle.id, std::move(entry));
  return handle;
}

std::uint64_t append_resource_chunk(ResourceTable& table, Instant now, std::string_view id, std::uint64_t offset,
                                    std::span<const std::uint8_t> chunk) {
  expire_resources(table, now);
  if (chunk.size() > kMaxChunkBytes) throw resource_invalid_target("Resource chunk exceeds 1 MiB");
  const std::uint64_t total = total_size(table);
  const auto it = table.entries.find(id);
  if (it == table.entries.end()) throw resource_expired_or_released();
  ResourceEntry& entry = it->second;
  // The offset must match the current end, which turns a repeated or reordered chunk into an
  // error. After 50 bytes at offset 100 the size is 150, so the same chunk sent again at 100 is
  // refused.
  if (entry.sealed || offset != entry.size) throw resource_invalid_target("Resource is sealed or append offset changed");
  const std::uint64_t new_size = offset + chunk.size();
  // `total` already includes this entry's present bytes, so only the chunk is added to it; adding
  // `new_size` would count them twice.
  if (new_size > kMaxResourceBytes || total + chunk.size() > kMaxTotalResourceBytes) throw resource_quota_exceeded();
  if (auto ec = pwrite_all(entry.file.get(), chunk, offset)) {
    // Part of the chunk may be in the file: the resource cannot be trusted any more.
    table.entries.erase(it);
    throw map_io_error(ec);
  }
  entry.size = new_size;
  return new_size;
}

void commit_resource(ResourceTable& table, Instant now, std::string_view id) {
  expire_resources(table, now);
  ResourceEntry& entry = live_entry(table, id);
  // Flushing comes before sealing, so after a failed flush a writable resource is still writable
  // and the commit can be tried again.
  flush_to_disk(*table.fs, entry);
  entry.sealed = true;
}

void commit_context_resource(sql::Connection& conn, const ContextProof& proof, ResourceTable& table, Instant now,
                             std::string_view id, std::string_view expected_read_revision) {
  if (!proof.available()) throw internal_error("context resources are not available in this build");
  expire_resources(table, now);
  ResourceEntry& entry = live_entry(table, id);
  if (entry.sealed || entry.context_revision)
    throw resource_invalid_target("Cannot rebind a sealed context resource");
  if (entry.size > kMaxContextBytes) throw resource_invalid_target("Context resource is too large");
  sql::in_deferred_transaction(conn, [&] {
    proof.check_context_source_revision(conn, expected_read_revision);
    std::vector<std::uint8_t> content(static_cast<std::size_t>(entry.size));
    std::size_t got = 0;
    if (auto ec = table.fs->pread(entry.file.get(), 0, content, got)) throw map_io_error(ec);
    content.resize(got);
    proof.check_context_bundle_bytes(content);
    flush_to_disk(*table.fs, entry);
  });
  // Reached only when the transaction has returned normally; a throw inside it skips both
  // assignments.
  entry.context_revision = std::string(expected_read_revision);
  entry.sealed = true;
}

std::vector<std::uint8_t> read_resource(db::Db& db, const ContextProof& proof, ResourceTable& table,
                                        Instant now, std::string_view id, std::uint64_t offset,
                                        std::uint64_t length) {
  // The sweep inside runs with the same `now` as the guard's, so it cannot drop the entry the
  // guard has just approved.
  return guarded_by_context(db, proof, table, now, id,
                            [&] { return read_resource_range(table, now, id, offset, length); });
}

std::vector<std::uint8_t> read_resource_range(ResourceTable& table, Instant now, std::string_view id,
                                              std::uint64_t offset, std::uint64_t length) {
  expire_resources(table, now);
  if (length > kMaxReadBytes) throw resource_invalid_target("Resource read exceeds 1 MiB");
  const ResourceEntry& entry = live_entry(table, id);
  if (!entry.sealed || offset > entry.size) throw resource_invalid_target("Resource is not sealed or range is invalid");
  // The check above keeps this unsigned subtraction from wrapping. For a size of 1000, offset 900
  // and length 500 give min(500, 100) = 100; offset 1000 gives 0 and an empty answer, not an
  // error.
  const auto n = static_cast<std::size_t>(std::min(length, entry.size - offset));
  // Exactly the bytes returned, so the reply takes the buffer as it is.
  std::vector<std::uint8_t> bytes(n);
  std::size_t got = 0;
  if (auto ec = table.fs->pread(entry.file.get(), offset, bytes, got)) throw map_io_error(ec);
  return bytes;
}

void save_resource(db::Db& db, const ContextProof& proof, ResourceTable& table, Instant now,
                   std::string_view id, const std::filesystem::path& destination,
                   const std::filesystem::path& data_dir) {
  guarded_by_context(db, proof, table, now, id,
                     [&] { export_resource_file(table, now, id, destination, data_dir); });
}

void export_resource_file(ResourceTable& table, Instant now, std::string_view id,
                          const std::filesystem::path& destination, const std::filesystem::path& data_dir) {
  expire_resources(table, now);
  const ResourceEntry& entry = live_entry(table, id);
  if (!entry.sealed) throw resource_invalid_target("Seal the resource before exporting");
  if (destination.empty() || !destination.has_relative_path())
    throw resource_invalid_target("Export destination has no parent");
  const std::filesystem::path parent = destination.has_parent_path() ? destination.parent_path() : ".";
  const std::string name = destination.filename().string();

  // Everything below goes through the folder's descriptor, so the folder checked is the folder written.
  FileSystem& fs = *table.fs;
  UniqueFd dir;
  if (auto ec = fs.open(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY, 0, dir)) throw map_io_error(ec);
  refuse_inside_data_dir(dir.get(), data_dir);
  // Made in the destination's own folder because a rename can replace a file in one step only
  // within one file system.
  NamedTempFile tmp = create_temp_file_in(dir.get(), 0666, fs);
  try {
    // A sealed resource never changes size, so the whole of it is there to copy.
    if (auto ec = fs.write_from(tmp.fd.get(), entry.file.get(), 0, entry.size)) throw map_io_error(ec);
    // Flushed before the rename, so the destination's name is not given to content that has yet to
    // reach the disk.
    if (auto ec = fs.fsync(tmp.fd.get())) throw map_io_error(ec);
    // Closed by hand because some file systems report a write error only at close, and a
    // destructor could not pass it on.
    if (tmp.fd.close() != 0) throw map_errno(errno);
    if (auto ec = fs.rename(dir.get(), tmp.name.c_str(), dir.get(), name.c_str())) throw map_io_error(ec);
  } catch (...) {
    (void)fs.unlink(dir.get(), tmp.name.c_str());
    // The rename is the last step of the block, so the temporary name is still the one to remove.
    // The unlink's result is dropped to keep the first error.
    throw;
  }
}

UniqueFd consume_sealed_resource(ResourceTable& table, Instant now, std::string_view id) {
  expire_resources(table, now);
  const ResourceEntry& entry = live_entry(table, id);
  // Tested before the seal, since a context entry is sealed too and would pass that test; its
  // bytes could then be read through the duplicate with no proof of the revision.
  if (entry.context_revision)
    throw resource_invalid_target("Context resources cannot be consumed as generic native files");
  if (!entry.sealed) throw resource_invalid_target("Seal the resource before importing");
  // The position belongs to the open file, which both descriptors share, so rewinding the entry's
  // descriptor also sets where the duplicate starts.
  if (::lseek(entry.file.get(), 0, SEEK_SET) < 0) throw map_errno(errno);
  UniqueFd duplicate(::fcntl(entry.file.get(), F_DUPFD_CLOEXEC, 0));
  if (duplicate.get() < 0) throw map_errno(errno);
  return duplicate;
}

void release_resource(ResourceTable& table, std::string_view id) {
  if (const auto it = table.entries.find(id); it != table.entries.end()) table.entries.erase(it);
}

}  // namespace qm::resources
