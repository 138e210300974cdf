/*
 * Opening is left to open_regular_file, whose failure reason is joined to the caller's prefix and
 * the path.
 */
#include "metadata/book_file.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/command_error.h"
#include "core/files.h"

namespace qm::metadata {

std::string system_error_text(int err) { return io_error_text(std::error_code(err, std::generic_category())); }

std::expected<UniqueFd, std::string> open_book_file(const std::filesystem::path& path,
                                                    std::string_view failure_prefix) {
  std::expected<UniqueFd, RegularFileFailure> fd = open_regular_file(path.c_str());
  // Nothing is put between prefix and path, so a prefix must end with its own space.
  if (!fd) return std::unexpected(fmt::format("{}{}: {}", failure_prefix, path.string(), fd.error().reason));
  return std::move(*fd);
}

}  // namespace qm::metadata
