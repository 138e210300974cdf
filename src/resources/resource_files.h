// ResourceFiles: the managed table of short-lived resources through which the web application fills,
// reads back in ranges, exports and hands to native code files whose location it never learns. Each
// resource is a nameless temporary file owned by its entry (the system deletes it when the last
// descriptor on it closes), keyed by a random version-4 UUID, and lives until it is released or until the
// first operation on the table at or after 3600 seconds from its registration; no timer runs.
//
// One lock (core/locked.h; poisoned: "db/error") guards the whole table. Every operation below except
// take_resource_for_import (in the command layer) is called with it held and holds it to its end, file
// work included. An operation that also needs `Db` takes it second (read_resource and save_resource of a
// context resource, commit_context_resource); nothing waits for this lock while holding `Db`. The
// clock is the caller's: `now` is read under the lock, so tests drive expiry with a scripted clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/locked.h"
#include "core/unique_fd.h"
#include "resources/context_proof.h"
#include "resources/resource_records.h"

namespace qm::sql {
class Connection;
}
namespace qm::db {
class Db;
}

namespace qm::resources {

using Instant = std::chrono::steady_clock::time_point;

// ---- limits (byte counts exact; a resource or the total may reach a limit, not pass it) ---------------
inline constexpr std::size_t kMaxLiveResources = 64;
inline constexpr std::uint64_t kMaxResourceBytes = 1'073'741'824;
inline constexpr std::uint64_t kMaxTotalResourceBytes = 2'147'483'648;
inline constexpr std::size_t kMaxChunkBytes = 1'048'576;
inline constexpr std::uint64_t kMaxReadBytes = 1'048'576;
inline constexpr std::uint64_t kMaxContextBytes = 2'097'152;
inline constexpr std::chrono::seconds kResourceLifetime{3600};

// One resource. Writable (not sealed, no revision), sealed, or context (sealed with a revision).
struct ResourceEntry {
  std::optional<std::string> context_revision;  // the context source revision it was committed against
  Instant created_at;                           // never refreshed by later use
  UniqueFd file;                                // the nameless temporary file, open for reading and writing
  std::uint64_t size = 0;                       // bytes in the file
  bool sealed = false;                          // final content: appends are refused
};

// What the lock guards.
struct ResourceTable {
  explicit ResourceTable(std::filesystem::path temp_dir, FileSystem& fs = posix_file_system())
      : temp_dir(std::move(temp_dir)), fs(&fs) {}
  std::filesystem::path temp_dir;  // where the temporary files are made
  // The flushes, the reads of sealed content and every file call of an export go through it; it
  // outlives the table.
  FileSystem* fs;
  std::map<std::string, ResourceEntry, std::less<>> entries;
};

// $TMPDIR when it is set and not empty, else "/tmp" (not checked: a missing folder fails the creation).
std::filesystem::path default_temp_dir();

// Managed state: the table, and the context proof it binds context resources with.
struct ResourceFiles {
  explicit ResourceFiles(ContextProof proof = {}, std::filesystem::path temp_dir = default_temp_dir(),
                         FileSystem& fs = posix_file_system())
      : context_proof(std::move(proof)), table(std::move(temp_dir), fs) {}

  const ContextProof context_proof;
  Locked<ResourceTable> table;
};

// ---- operations, each with the table locked -----------------------------------------------------------

// The expiry sweep: drops every entry 3600 seconds old or older (closing its file). Every operation below
// but release_resource begins with it; the limits are counted after it.
void expire_resources(ResourceTable& table, Instant now);

// Without a source: a new writable resource of size 0. With one: a sealed copy of the source's bytes as
// they are at the copy; the source must be a regular file ("ui/invalid-target" "Resource must be a
// regular file") no longer than the room left ("ui/unavailable" "Temporary resource quota exceeded",
// also with 64 live entries, or when the source grows past the room during the copy). The source is
// closed before the call returns, on every path; a failure registers nothing and leaves no file.
ResourceHandle register_resource_file(ResourceTable& table, Instant now, std::optional<UniqueFd> source);

// Appends a chunk of at most 1 MiB at `offset`, which must be the writable resource's size; answers the
// new size. A failed write drops the resource (the client starts a new one); every other failure leaves
// it as it was.
std::uint64_t append_resource_chunk(ResourceTable& table, Instant now, std::string_view id, std::uint64_t offset,
                                    std::span<const std::uint8_t> chunk);

// Flushes the file to disk and seals it; a sealed or context resource is only flushed again.
void commit_resource(ResourceTable& table, Instant now, std::string_view id);

// Binds a writable resource of at most 2 MiB as context: inside one "BEGIN DEFERRED" transaction on
// `conn` (the locked `Db`), proves `expected_read_revision` current, checks the whole content as a
// context bundle, flushes the file and commits; then records the revision and seals. Any failure leaves
// the resource writable and unchanged.
void commit_context_resource(sql::Connection& conn, const ContextProof& proof, ResourceTable& table, Instant now,
                             std::string_view id, std::string_view expected_read_revision);

// The bytes [offset, min(size, offset + length)) of a sealed resource; length at most 1 MiB, offset at
// most the size. A context resource is read only while its revision is still current, proven inside a
// transaction on `db` (locked here, after the table) that is always rolled back.
std::vector<std::uint8_t> read_resource(db::Db& db, const ContextProof& proof, ResourceTable& table,
                                        Instant now, std::string_view id, std::uint64_t offset,
                                        std::uint64_t length);
// read_resource without the context guard.
std::vector<std::uint8_t> read_resource_range(ResourceTable& table, Instant now, std::string_view id,
                                              std::uint64_t offset, std::uint64_t length);

// Exports a sealed resource to `destination` with the context guard of read_resource.
void save_resource(db::Db& db, const ContextProof& proof, ResourceTable& table, Instant now,
                   std::string_view id, const std::filesystem::path& destination,
                   const std::filesystem::path& data_dir);
// Copies the resource to a fresh ".tmp…" file in the destination's folder, flushes it and renames it onto
// the destination, replacing a file there; a failure leaves the destination as it was and no temporary
// file. A folder that lies inside `data_dir` once links are resolved is refused.
void export_resource_file(ResourceTable& table, Instant now, std::string_view id,
                          const std::filesystem::path& destination, const std::filesystem::path& data_dir);

// A duplicate descriptor on a sealed, non-context resource's file, positioned at 0. The entry stays; the
// two descriptors share one file position; the file lives until both are closed.
UniqueFd consume_sealed_resource(ResourceTable& table, Instant now, std::string_view id);

// Drops the entry if there is one; no sweep, no error.
void release_resource(ResourceTable& table, std::string_view id);

}  // namespace qm::resources
