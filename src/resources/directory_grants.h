// DirectoryGrants: the managed table of folders the person let the web application browse. A grant is an
// open descriptor on the folder under a random version-4 UUID; every later path is a bounded relative
// path resolved beneath that descriptor (confined_paths.h), so nothing outside the folder can be named,
// listed or opened. A grant lives 3600 seconds from the moment it was made (using it does not extend it)
// or until it is released; at most 16 are live. Listings keep no state: each page enumerates, filters,
// sorts and digests the folder again, and the cursor binds the next page to the grant, the folder and
// its exact content.
//
// One lock (core/locked.h; poisoned: "db/error") guards the table; the functions that take the table are
// called with it held, and list_directory_page and open_directory_file run with it held too (on the
// grant's borrowed descriptor). Nothing else is locked while it is held. The clock is the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/locked.h"
#include "core/unique_fd.h"
#include "resources/directory_records.h"
#include "resources/resource_files.h"

namespace qm::resources {

inline constexpr std::size_t kMaxDirectoryGrants = 16;
inline constexpr std::chrono::seconds kDirectoryGrantLifetime{3600};
inline constexpr std::uint64_t kDefaultDirectoryPageLimit = 50;
inline constexpr std::uint64_t kMaxDirectoryPageLimit = 100;
inline constexpr std::size_t kDirectoryScanBudget = 5000;
inline constexpr std::size_t kMaxListedNameBytes = 256;
inline constexpr std::size_t kMaxDirectoryCursorBytes = 90;

struct DirectoryGrant {
  UniqueFd directory;  // the granted folder, open for reading
  Instant granted_at;  // never refreshed
};

struct DirectoryGrantTable {
  std::unordered_map<std::string, DirectoryGrant> grants;
};

// Managed state.
struct DirectoryGrants {
  Locked<DirectoryGrantTable> table;
};

// Prunes, refuses a 17th grant ("ui/unavailable" "Temporary resource quota exceeded", before anything is
// opened), opens the folder at `path` (links along the path followed, the last component itself must
// not be a link) and answers the new grant's id. A folder that is, or lies inside, `data_dir` once links
// are resolved is refused (resource_path_inside_data_dir); open failures, a link or a file at `path`
// are the mapped file error.
std::string grant_directory(DirectoryGrantTable& table, Instant now, const std::filesystem::path& path,
                            const std::filesystem::path& data_dir);

// Prunes, then the grant's folder descriptor, borrowed from the table; "fs/not-found" "Resource expired or
// released" for an id never granted, released or expired.
int lookup_directory_grant(DirectoryGrantTable& table, Instant now, std::string_view id);

// Drops the grant if there is one (closing its folder); no pruning, no error.
void release_directory_grant(DirectoryGrantTable& table, std::string_view id);

// One page of the folder `query.relative_path` beneath `directory`, in this order: the path is checked
// and the folder opened (the mapped file error), the limit checked ("Directory page limit must be
// 1..100"), the folder enumerated (more than 5000 entries: "ui/unavailable" "Directory exceeds 5000-entry
// scan budget"), names that are not UTF-8, longer than 256 bytes or whose path is not bounded, and links,
// omitted and counted, the rest sorted by the bytes of their names, digested, and the cursor checked:
// too long, not canonical, 0 or past the end "ui/invalid-target" "Invalid directory cursor"; of another
// grant, folder or content "ui/superseded" "Directory listing changed; restart from the first page".
DirectoryListingPage list_directory_page(int directory, std::string_view grant_id, const DirectoryQuery& query);

// The regular file at the bounded relative path beneath `directory`, open for reading without blocking
// (so that a FIFO or device is refused, never waited on). A folder, FIFO, device or socket is refused
// with "ui/invalid-target" "Directory resource must be a regular file", a file that lies inside
// `data_dir` once links are resolved with resource_path_inside_data_dir. The caller owns the descriptor.
UniqueFd open_directory_file(int directory, std::string_view relative_path, const std::filesystem::path& data_dir);

}  // namespace qm::resources
