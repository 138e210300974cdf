#include "db/data_dir.h"

#include "core/files.h"

namespace qm::db {

void create_data_dir(const std::filesystem::path& path) { create_private_directories(path); }

}  // namespace qm::db