// What a metadata reader extracts from one book file, and the shape every reader has. A reader is a plain
// blocking function without state: it opens the file at the path itself, reads it whole or entry by entry
// under fixed size limits, and answers a `BookMetadata` or one error message. The import task calls a
// reader at most once per import, on the blocking pool and without the database lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "covers/cover_image.h"

namespace qm::metadata {

struct BookMetadata {
  std::optional<std::string> title;
  std::optional<std::string> author;  // the book's author or authors, as one text
  // The cover's bytes as found in the book, with the type the reader assigns; not yet scaled or re-encoded.
  std::optional<covers::CoverImage> cover;
};

// A `BookMetadata` with all three fields absent is an answer, not a failure.
using MetadataResult = std::expected<BookMetadata, std::string>;

using MetadataReader = MetadataResult (*)(const std::filesystem::path& path);

}  // namespace qm::metadata
