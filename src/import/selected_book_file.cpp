#include "import/selected_book_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/command_error.h"
#include "core/file_url.h"
#include "core/files.h"

namespace qm::import {

namespace {

constexpr std::string_view kOpenContext = "Failed to open selected book";

std::error_code errno_code(int err) { return {err, std::system_category()}; }

using OpenFailure = RegularFileFailure;

// Opens a location as open_regular_file does: without blocking, and only a regular file.
std::expected<std::pair<UniqueFd, std::string>, OpenFailure> open_regular_book_file(std::string_view location) {
  std::expected<std::string, std::string_view> path = file_location_to_path(location);
  if (!path) return std::unexpected(OpenFailure{std::string(path.error()), std::nullopt});
  if (path->find('\0') != std::string::npos) {
    return std::unexpected(OpenFailure{io_error_text(errno_code(EINVAL)), errno_code(EINVAL)});
  }
  auto fd = open_regular_file(path->c_str());
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::pair{std::move(*fd), std::move(*path)};
}

}  // namespace

StagedBookFile::StagedBookFile(UniqueFd file, std::filesystem::path path)
    : file_(std::move(file)), path_(std::move(path)) {}

StagedBookFile::StagedBookFile(UniqueFd file, UniqueFd cache, std::filesystem::path path, std::string name)
    : file_(std::move(file)), cache_(std::move(cache)), path_(std::move(path)), staging_name_(std::move(name)) {}

StagedBookFile::~StagedBookFile() { release(); }

void StagedBookFile::release() {
  if (staging_name_.empty() || cache_.get() < 0) return;
  (void)::unlinkat(cache_.get(), staging_name_.c_str(), 0);  // best effort: the call's outcome stands
  staging_name_.clear();
}

StagedBookFile open_selected_book_file(std::string_view location) {
  auto opened = open_regular_book_file(location);
  if (!opened) {
    if (opened.error().system) throw io_error_with_context(kOpenContext, *opened.error().system);
    throw internal_error(fmt::format("{}: {}", kOpenContext, opened.error().reason));
  }
  return StagedBookFile(std::move(opened->first), std::move(opened->second));
}

StagedBookFile stage_into_import_cache(const std::filesystem::path& local_data_dir, int source) {
  const std::filesystem::path cache = local_data_dir / kImportCacheDirName;
  if (const std::error_code ec = make_private_directories(cache))
    throw io_error_with_context("Failed to create the import cache", ec);
  UniqueFd dir(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw io_error_with_context("Failed to create the import cache", errno_code(errno));
  NamedTempFile temp = [&] {
    try {
      return create_temp_file_in(dir.get(), 0600);
    } catch (const CommandError& e) {
      throw CommandError(e.code, fmt::format("Failed to create an import staging file: {}", e.message));
    }
  }();
  const std::filesystem::path path = cache / temp.name;
  StagedBookFile staged(std::move(temp.fd), std::move(dir), path, std::move(temp.name));
  std::uint64_t copied = 0;
  if (auto copy_ec = copy_file_bytes(source, std::nullopt, staged.fd(), 0, std::numeric_limits<std::uint64_t>::max(),
                                     copied)) {
    throw io_error_with_context("Failed to stage selected book", copy_ec);  // `staged` deletes the partial copy
  }
  return staged;
}

std::expected<std::uint64_t, std::string> book_file_size(std::string_view location) {
  auto opened = open_regular_book_file(location);
  if (!opened) return std::unexpected(fmt::format("Failed to open {}: {}", location, opened.error().reason));
  struct stat info {};
  if (::fstat(opened->first.get(), &info) != 0) {
    return std::unexpected(
        fmt::format("Failed to inspect selected book {}: {}", location, io_error_text(errno_code(errno))));
  }
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace qm::import
