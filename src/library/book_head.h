// The book head: the first bytes of a book file the page names by path or "file:" URL, read raw so that
// the page can sniff the format before it imports the file. No lock, no state; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm::library {

// The most bytes read_book_head_bytes hands out.
inline constexpr std::uint64_t kBookHeadLimit = 1048576;

// Reads at most min(length, kBookHeadLimit) bytes from the start of the file that `path` names (a file
// path, or a file: URL). A failure is the rejection text "Failed to open {path}: {reason}" or "Failed to
// read {path}: {reason}".
std::expected<std::vector<std::uint8_t>, std::string> read_book_head_bytes(std::string_view path,
                                                                           std::uint64_t length);

}  // namespace qm::library
