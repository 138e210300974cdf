// The choice of metadata reader by a book's format word, for the import task: a reader, no reader needed
// (formats whose files carry nothing to read), or no reader at all. Also the empty reader used for PDF.
// Pure functions; the readers they hand out are plain blocking calls without state (book_metadata.h).
#pragma once

#include <filesystem>
#include <string_view>
#include <variant>

#include "metadata/book_metadata.h"

namespace qm::metadata {

struct NoReaderNeeded {
  friend bool operator==(NoReaderNeeded, NoReaderNeeded) = default;
};
struct NoReader {
  friend bool operator==(NoReader, NoReader) = default;
};
using ReaderChoice = std::variant<MetadataReader, NoReaderNeeded, NoReader>;

// The format word is compared byte for byte, without case folding or trimming: "epub", "fb2" (plain or
// zipped), "cbz", "mobi" and "azw3" have their readers, "pdf" the empty reader, "txt" and "html" need
// none, every other word has none.
ReaderChoice metadata_reader_for_format(std::string_view format);

// Answers title, author and cover all absent without touching the file; never fails.
MetadataResult empty_book_metadata(const std::filesystem::path& path);

}  // namespace qm::metadata
