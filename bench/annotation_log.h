// The annotation log the replay and restore benchmarks share: events that create highlights, notes and
// asks in turn (a third each) over a number of books, each with a passage of a few dozen words and, for
// notes, a body, stamped one millisecond apart in the order given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "events/event_log.h"

namespace qm::bench {

// The `i`th event of the log, on the book the caller names.
inline events::EventRow annotation_event(std::uint64_t i, std::string book_id) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "river", "light", "memory", "garden", "silence", "window", "letter", "winter",
      "harbour", "promise", "shadow", "morning", "journey", "stone", "mirror", "lantern"};
  std::string passage;
  for (std::uint64_t w = 0; w < 30; ++w) {
    if (w > 0) passage += ' ';
    passage += kWords[(i * 7 + w * 3 + w * w) % kWords.size()];
  }
  events::EventRow e;
  e.id = "annotation-event-" + std::to_string(i);
  e.hlc = {1700000000000 + static_cast<std::int64_t>(i), 0, "bench-device"};
  const std::string id = "annotation-" + std::to_string(i);
  const std::string anchor = "epubcfi(/6/" + std::to_string(i % 40 + 2) + "!/4/2/" + std::to_string(i % 300) + ")";
  switch (i % 3) {
    case 0:
      e.type = "highlight.created";
      e.aggregate_type = "highlight";
      e.payload = {{"highlightId", id}, {"bookId", book_id}, {"text", passage}, {"anchor", anchor},
                   {"chapterHref", "chapter" + std::to_string(i % 40) + ".xhtml"}, {"color", "yellow"}};
      break;
    case 1:
      e.type = "note.created";
      e.aggregate_type = "note";
      e.payload = {{"noteId", id}, {"bookId", book_id}, {"quotedText", passage}, {"anchor", anchor},
                   {"body", "a note on the passage about the " + std::string(kWords[i % kWords.size()])}};
      break;
    default:
      e.type = "ask.recorded";
      e.aggregate_type = "ask";
      e.payload = {{"askId", id}, {"bookId", book_id}, {"text", passage}, {"anchor", anchor}};
      break;
  }
  e.aggregate_id = id;
  return e;
}

}  // namespace qm::bench
