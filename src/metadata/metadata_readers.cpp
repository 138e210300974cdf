/*
 * Maps a format word to one of the reader functions, or to a marker saying why there is none, by a
 * chain of exact comparisons. Each function named here must convert to `MetadataReader`, so they
 * all share one signature.
 */
#include "metadata/metadata_readers.h"

#include "metadata/comic_metadata.h"
#include "metadata/epub_metadata.h"
#include "metadata/fictionbook_metadata.h"
#include "metadata/mobi_metadata.h"

namespace qm::metadata {

ReaderChoice metadata_reader_for_format(std::string_view format) {
  if (format == "epub") return &read_epub_metadata;
  if (format == "fb2") return &read_fictionbook_metadata;
  if (format == "cbz") return &read_comic_metadata;
  if (format == "mobi" || format == "azw3") return &read_mobi_metadata;
  if (format == "pdf") return &empty_book_metadata;
  if (format == "txt" || format == "html") return NoReaderNeeded{};
  return NoReader{};
}

MetadataResult empty_book_metadata(const std::filesystem::path&) { return BookMetadata{}; }

}  // namespace qm::metadata
