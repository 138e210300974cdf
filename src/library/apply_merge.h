// The projector's handler of "book.merged": the kept book absorbs the merged one. Annotations, reading
// time and chapter digests move over, the two book rows are combined, the merged id becomes an alias of
// the kept id (the alias table is kept flat, so one lookup always finds the final book) and the merged
// book row is deleted.
// Called by apply_domain_event inside the caller's transaction, under its `Db` lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "core/sqlite.h"
#include "events/projector_payload.h"

namespace qm::library {

// false, writing nothing, when the kept id (after alias resolution) is the merged id itself. An
// annotation's source range moves with it: its bookId names the kept book, whichever of the merge and
// the annotation's creation came first in the log.
bool apply_book_merged(const events::ProjectedEvent& e);

// Whether a source range that moved onto the kept book `keep_id` still names content that book can
// hold. A virtual book's content versions begin with "virtual:sha256:", so a range made on a book stored
// as a file points into nothing there: false, with a warning naming `annotation_id`, and the annotation
// keeps its place without its range. Any other kept book (or one the library does not hold yet) takes
// the range; its contentVersion tells the reader whether the text still matches.
bool keeps_moved_annotation_range(sql::Connection& conn, std::string_view keep_id, const nlohmann::json& range,
                                  std::string_view annotation_id);

}  // namespace qm::library