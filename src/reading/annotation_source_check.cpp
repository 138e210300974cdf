#include "reading/annotation_source_check.h"

#include <string>

#include "blobs/blob_queries.h"
#include "core/command_error.h"
#include "events/projector.h"
#include "library/library_queries.h"
#include "reading/annotation_source.h"

namespace qm::reading {

namespace {

constexpr std::string_view kVirtualVersionPrefix = "virtual:sha256:";


}  // namespace

void check_annotation_source(sql::Connection& conn, const events::EventRow& event) {
  if (event.type != "note.created" && event.type != "highlight.created") return;
  if (!event.payload.is_object()) return;
  const auto range_it = event.payload.find("range");
  if (range_it == event.payload.end() || range_it->is_null()) return;
  const nlohmann::json& range = *range_it;
  if (!range.is_object()) invalid_annotation_source();
  const auto book_it = range.find("bookId");
  if (book_it == range.end() || !book_it->is_string()) invalid_annotation_source();
  // A book another device merged away lives on as the book that absorbed it, where the annotation lands.
  const std::string& named = book_it->get_ref<const std::string&>();
  const std::optional<std::string> kept = events::resolve_book_alias(conn, named);
  const std::string book_id = kept.value_or(named);

  const std::optional<std::string> format = library::query_book_format_for_range(conn, book_id);
  if (!format) throw CommandError::library_book_not_found("Annotation source book was removed");

  const auto version_it = range.find("contentVersion");
  if (version_it == range.end() || !version_it->is_string()) invalid_annotation_source();
  // The content version names the merged book's content, which the kept book's rule cannot judge: the
  // note is stored as the same note from another device is, its range kept or left out by what the kept
  // book can hold.
  if (kept) return;
  const std::string& version = version_it->get_ref<const std::string&>();

  if (*format == "virtual") {
    if (!version.starts_with(kVirtualVersionPrefix)) invalid_annotation_source();
    return;
  }
  const std::optional<std::string> digest = blobs::query_blob_sha256_for_range(conn, "bookfile:" + book_id);
  if (digest && "sha256:" + *digest == version) return;
  throw CommandError::reader_stale_location("Annotation source changed before commit");
}

}  // namespace qm::reading
