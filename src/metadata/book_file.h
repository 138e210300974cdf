// How a metadata reader opens its book file and words the system's failures: every reader opens the file
// itself, read-only, and a failed open is "Failed to open " (with the format's word where the reader
// names one), the path, ": " and the system's error text. Pure helpers; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace qm::metadata {

// The system's error text for an errno value, as the readers' failures carry it.
std::string system_error_text(int err);

// The file opened read-only, or `failure_prefix` followed by the path, ": " and the system's error text.
std::expected<UniqueFd, std::string> open_book_file(const std::filesystem::path& path,
                                                    std::string_view failure_prefix = "Failed to open ");

}  // namespace qm::metadata
