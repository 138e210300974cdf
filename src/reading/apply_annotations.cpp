/*
 * Turns note, highlight and ask events into single statements on `annotations`. Creations pass
 * through upsert_created_annotation, which decides whether the source range may stay, and then
 * through the shared upsert; updates and removals address the row directly by id. Each handler
 * returns true once its statement has run, even when no row matched.
 */
#include "reading/apply_annotations.h"

#include <nlohmann/json.hpp>

#include "library/apply_merge.h"
#include "reading/annotation_source.h"
#include "db/query.h"

namespace qm::reading {

namespace {

// The range's bookId, or null when the payload carries no range object with a text one.
const nlohmann::json* range_book(const nlohmann::json& payload) {
  // The result points into the payload, so it is valid only as long as that payload lives and
  // stays unchanged.
  const auto* range = events::payload_member(payload, "range");
  return range != nullptr && range->is_object() ? events::payload_member(*range, "bookId") : nullptr;
}

// Writes the annotation of a creating event. When the projector moved its source range onto the book
// that absorbed the one it was made on, the range goes with it unless the kept book cannot hold it; then
// the annotation is written without it.
void upsert_created_annotation(const events::ProjectedEvent& e, std::string_view id, std::string_view book_id,
                               std::string_view type, std::string_view text, std::optional<std::string_view> content) {
  // `e.payload` is what the projector hands on and `e.event.payload` is what was recorded. If the
  // range names b1 in the recorded event and b2 here, it was moved; equal values, or a side
  // without a bookId, count as not moved.
  const nlohmann::json* moved = range_book(e.payload);
  const nlohmann::json* made = range_book(e.event.payload);
  // The order of the tests matters: the library is asked only about a moved range, and a non-null
  // `moved` proves that "range" exists, so at() cannot throw.
  if (moved != nullptr && made != nullptr && *moved != *made &&
      !library::keeps_moved_annotation_range(e.conn, book_id, e.payload.at("range"), id)) {
    // Works on a copy because the event is const. Only the range is dropped; the anchor, chapter,
    // color and style still reach the row.
    nlohmann::json without_range = e.payload;
    without_range.erase("range");
    upsert_annotation_from_payload(e.conn, id, book_id, type, without_range, text, content, e.time_text);
    return;
  }
  upsert_annotation_from_payload(e.conn, id, book_id, type, e.payload, text, content, e.time_text);
}

// Creation events of highlights and asks: the passage in "text", no content of their own.
bool create_passage_annotation(const events::ProjectedEvent& e, std::string_view id_key, std::string_view type) {
  // The id and the book are required, while an absent passage becomes empty text. The content is
  // passed as none and stored as NULL, unlike a note without a body, which stores "".
  const std::string id = events::required_payload_str(e.payload, id_key, e.event.type);
  const std::string book_id = events::required_payload_str(e.payload, "bookId", e.event.type);
  const std::string text = events::payload_str(e.payload, "text").value_or("");
  upsert_created_annotation(e, id, book_id, type, text, std::nullopt);
  return true;
}

// The removal does not look at the row's type: any annotation with that id goes.
bool remove_annotation(const events::ProjectedEvent& e, std::string_view id_key) {
  const std::string id = events::required_payload_str(e.payload, id_key, e.event.type);
  // An unknown id deletes nothing and still counts as applied, so a repeated removal changes
  // nothing.
  db::execute_cached(e.conn, "DELETE FROM annotations WHERE id = ?1", {id});
  return true;
}

}  // namespace

void upsert_annotation_from_payload(sql::Connection& conn, std::string_view id, std::string_view book_id,
                                    std::string_view type, const nlohmann::json& payload, std::string_view text,
                                    std::optional<std::string_view> content, std::string_view time_text) {
  const std::optional<std::string> range_json = parse_annotation_source(payload, book_id);
  const auto anchor = events::payload_str(payload, "anchor");
  const auto chapter_href = events::payload_str(payload, "chapterHref");
  const auto color = events::payload_str(payload, "color");
  const auto style = events::payload_str(payload, "style");
  // ?10 fills both times on insert, but the conflict branch leaves created_at out. A creation
  // applied at T1 and again at T2 ends with created_at T1 and updated_at T2. The other columns are
  // replaced outright, so a color absent from the second payload becomes NULL.
  db::execute_cached(
      conn,
      "INSERT INTO annotations (id, book_id, type, cfi_range, chapter_href, text, color, style, content, created_at, "
      "updated_at, range_json) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10,?11) "
      "ON CONFLICT(id) DO UPDATE SET book_id=excluded.book_id, type=excluded.type, cfi_range=excluded.cfi_range, "
      "chapter_href=excluded.chapter_href, text=excluded.text, color=excluded.color, style=excluded.style, "
      "content=excluded.content, updated_at=excluded.updated_at, range_json=excluded.range_json",
      {id, book_id, type, anchor, chapter_href, text, color, style, content, time_text, range_json});
}

// The quoted passage goes to the text column and the note's own words to content; either one, when
// absent, is stored as empty text.
bool apply_note_created(const events::ProjectedEvent& e) {
  const std::string id = events::required_payload_str(e.payload, "noteId", e.event.type);
  const std::string book_id = events::required_payload_str(e.payload, "bookId", e.event.type);
  const std::string quoted = events::payload_str(e.payload, "quotedText").value_or("");
  const std::string body = events::payload_str(e.payload, "body").value_or("");
  upsert_created_annotation(e, id, book_id, "note", quoted, body);
  return true;
}

bool apply_note_updated(const events::ProjectedEvent& e) {
  const std::string id = events::required_payload_str(e.payload, "noteId", e.event.type);
  // An update without a body empties the note.
  const std::string body = events::payload_str(e.payload, "body").value_or("");
  // Changes only the body and the update time; the quoted text, range and colors stay. An id
  // without a row changes nothing, and no note is created.
  db::execute_cached(e.conn, "UPDATE annotations SET content = ?2, updated_at = ?3 WHERE id = ?1",
                          {id, body, e.time_text});
  return true;
}

bool apply_note_removed(const events::ProjectedEvent& e) { return remove_annotation(e, "noteId"); }

bool apply_highlight_created(const events::ProjectedEvent& e) { return create_passage_annotation(e, "highlightId", "highlight"); }

bool apply_highlight_recolored(const events::ProjectedEvent& e) {
  const std::string id = events::required_payload_str(e.payload, "highlightId", e.event.type);
  const auto color = events::payload_str(e.payload, "color");
  const auto style = events::payload_str(e.payload, "style");
  // COALESCE keeps the stored value where the payload has none: an event with only a color leaves
  // the style alone. It follows that this event cannot reset either column to NULL, and updated_at
  // changes even when both are absent.
  db::execute_cached(
      e.conn,
      "UPDATE annotations SET color = COALESCE(?2, color), style = COALESCE(?3, style), updated_at = ?4 WHERE id = ?1",
      {id, color, style, e.time_text});
  return true;
}

bool apply_highlight_removed(const events::ProjectedEvent& e) { return remove_annotation(e, "highlightId"); }

// Differs from a highlight only in its id key and stored type.
bool apply_ask_recorded(const events::ProjectedEvent& e) { return create_passage_annotation(e, "askId", "ask"); }

bool apply_ask_removed(const events::ProjectedEvent& e) { return remove_annotation(e, "askId"); }

}  // namespace qm::reading
