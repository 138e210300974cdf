// Annotation pages: the annotations newest first (created_at, then id, both descending), optionally of
// one book, one kind and a full-text query, continued by an opaque cursor token that names the request
// it belongs to. A page holds at most `limit` annotations and 1,048,576 bytes of annotation JSON; a row
// over the row budget is skipped with a warning, so it never blocks the listing.
// Runs on the caller's connection, under its `Db` lock; one statement at a time, no transaction.
#pragma once

#include <string_view>

#include "core/sqlite.h"
#include "reading/annotation_records.h"

namespace qm::reading {

inline constexpr std::string_view kAnnotationsTarget = "quire_mark_desktop_lib::storage::annotations";
inline constexpr std::size_t kAnnotationPageBudget = 1'048'576;

// Refusals: "annotations/invalid-input" "Invalid annotation page query" (limit outside 1 to 100, a blank
// or over-long bookId, an unknown kind, a query over 500 UTF-16 units); "annotations/invalid-cursor"
// "Cursor is malformed or belongs to another query"; database errors.
AnnotationPage page_annotations(sql::Connection& conn, const AnnotationPageQuery& query);

}  // namespace qm::reading
