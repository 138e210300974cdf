// The comic archive reader: a zip archive of page images whose cover is the first page image in natural
// name order; it never yields a title or an author. Also `cover_from_image_bytes`, which turns image
// bytes into the cover of a `BookMetadata` and serves the MOBI reader too. Exactly one entry is
// decompressed, and never more than its limit. Plain blocking functions that keep nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/zip_archive.h"
#include "metadata/book_metadata.h"

namespace qm::metadata {

inline constexpr std::uint64_t kComicCoverLimit = 20'971'520;

// The reader for the format word "cbz".
MetadataResult read_comic_metadata(const std::filesystem::path& path);

// An entry name that counts as a page image: lower-cased in ASCII it ends with ".jpg", ".jpeg", ".png",
// ".gif", ".bmp", ".webp", ".svg", ".jxl" or ".avif", folders included in the name.
bool is_comic_image_name(std::string_view name);

// Advances `position` past the next page image that can be opened and answers its stored name; nothing
// when the entry list is exhausted.
std::optional<std::string> next_comic_image_name(const ZipArchive& archive, std::uint64_t& position);

// The bytes as a cover typed by sniffing; nothing (the bytes dropped) when they are not a known image.
std::optional<covers::CoverImage> cover_from_image_bytes(std::vector<std::uint8_t> bytes);

}  // namespace qm::metadata
