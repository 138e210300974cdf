// Test archives written with libzip, and the one damage the readers must survive: a central directory
// (and local header) that declares another uncompressed size than the entry really has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::testing_support {

struct ZipMember {
  std::string name;
  std::string bytes;
  bool stored = false;  // without compression
  // Unix mode in the external attributes (S_IFLNK | 0777 marks a symbolic link whose bytes are its target).
  std::optional<std::uint32_t> unix_mode = std::nullopt;
};

// Writes the members in order into a new archive at `path` (replacing it), their names stored byte for
// byte as given ('\', "..", "C:x" included). Throws on failure.
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members);

// Rewrites the uncompressed size that the archive declares for the member `name`, in the central
// directory and in its local header. Throws when there is no such member.
void set_declared_size(const std::filesystem::path& path, std::string_view name, std::uint32_t size);

}  // namespace qm::testing_support
