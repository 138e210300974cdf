// Test archives written with libzip, and the one damage the readers must survive: a central directory
// (and local header) that declares another uncompressed size than the entry really has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::testing_support {

struct ZipMember {
  std::string name;
  std::string bytes;
  bool stored = false;  // without compression
};

// Writes the members in order into a new archive at `path` (replacing it). Throws on failure.
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members);

// Rewrites the uncompressed size that the archive declares for the member `name`, in the central
// directory and in its local header. Throws when there is no such member.
void set_declared_size(const std::filesystem::path& path, std::string_view name, std::uint32_t size);

}  // namespace qm::testing_support
