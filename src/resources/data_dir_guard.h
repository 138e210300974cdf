// The guard that keeps the paths the web application passes in away from the application's own files:
// the database, its key file and the blob store live in the data directory, and a picked file or an
// export destination must not reach them through any link. It checks a file or folder already open, so
// that a link swapped in between the check and the use changes nothing. File-system reads only; any
// thread.
#pragma once

#include <filesystem>

namespace qm::resources {

// Throws resource_path_inside_data_dir() when what `fd` has open is `data_dir` or lies beneath it, both
// with every link resolved. A failure to resolve the descriptor is the mapped file error.
void refuse_inside_data_dir(int fd, const std::filesystem::path& data_dir);

}  // namespace qm::resources
