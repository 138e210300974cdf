// The staging files of blob writes that an earlier run left when it ended in the middle of one (a kill
// during an import leaves "blobs/cover%3A<id>.tmp", a kill between naming and renaming a restored file
// leaves "blobs/.tmpXXXXXX"): nothing of this run holds them, and no later write would remove them
// unless it wrote the same name again. The start-up recovery sweeps them.
#pragma once

#include <chrono>
#include <filesystem>

namespace qm::blobs {

// Removes the regular files in "<data dir>/blobs" whose names are temporary (is_blob_temporary_name) and
// that were last changed before `run_start`, the moment this run began before any write could start: a
// staging file of this run is never touched. Answers how many were removed; failures are logged and skipped.
std::size_t remove_stale_blob_staging_files(const std::filesystem::path& data_dir,
                                            std::chrono::system_clock::time_point run_start);

}  // namespace qm::blobs
