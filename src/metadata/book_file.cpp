#include "metadata/book_file.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/command_error.h"

namespace qm::metadata {

std::string system_error_text(int err) { return io_error_text(std::error_code(err, std::generic_category())); }

std::expected<UniqueFd, std::string> open_book_file(const std::filesystem::path& path,
                                                    std::string_view failure_prefix) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fmt::format("{}{}: {}", failure_prefix, path.string(), system_error_text(errno)));
  return fd;
}

}  // namespace qm::metadata
