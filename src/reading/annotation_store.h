// The annotation store: the rows of `annotations` as `Annotation` records, their revision tokens, the
// full-text search over `annotations_fts`, and the direct upsert and delete of annotation_put and
// annotation_delete (which write the table without an event; the index follows through the table's
// triggers). Every function runs on the caller's connection, under its `Db` lock; failures are thrown
// as CommandError (database failures through map_db_error).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "db/query.h"
#include "reading/annotation_records.h"

namespace qm::reading {

// One row of a statement that selects the annotations columns by name ("SELECT *" or "a.*"). A stored
// range_json that is not JSON fails with the conversion error carrying the parser's text ("db/error").
Annotation map_annotation_row(const db::Row& row);

// The positions of the annotations columns in a statement's rows, looked up by name once so that the rows
// of one statement are mapped without a name search per column.
struct AnnotationColumns {
  int id, book_id, type, cfi_range, chapter_href, text, color, style, content, created_at, updated_at, range_json;
  static AnnotationColumns of(const db::Row& row);
};
Annotation map_annotation_row(const db::Row& row, const AnnotationColumns& columns);
// The same row viewed in place, read with the same conversions in the same order (so the same failure
// comes first); valid until the statement steps on.
AnnotationRowView view_annotation_row(const db::Row& row, const AnnotationColumns& columns);

// "SELECT * FROM annotations WHERE id = ?1": the annotation, or none.
std::optional<Annotation> query_annotation_by_id(sql::Connection& conn, std::string_view id);
// The same row for the mutations and the inspection ("SELECT * FROM annotations WHERE id=?1").
std::optional<Annotation> query_annotation_for_mutation(sql::Connection& conn, std::string_view id);

// "ann1:" and the lower-case hex SHA-256 of [annotation JSON, newest annotation event id or null]: any
// change of the row, or any new event of the annotation, moves it.
std::string annotation_revision(sql::Connection& conn, const Annotation& annotation);
// Whether a text has the form of a revision token ("ann1:" and 64 lower-case hex digits).
bool is_annotation_revision_token(std::string_view text);

// Every annotation (of one book when given) with its revision, read in one deferred transaction; the
// order is the database's.
std::vector<AnnotationWithRevision> list_annotations(sql::Connection& conn, std::optional<std::string_view> book_id);

// The annotations whose text or content match every term of the query, best bm25 rank first, optionally
// of one book and one kind. A query without any word or CJK character answers [] without touching the
// database.
std::vector<Annotation> search_annotations(sql::Connection& conn, std::string_view query,
                                           std::optional<std::string_view> book_id,
                                           std::optional<std::string_view> kind);

// The upsert of annotation_put: a row with the id takes exactly the given values (created_at included)
// and keeps its rowid; the range is stored as compact JSON with sorted keys, NULL when absent.
void put_annotation(sql::Connection& conn, const Annotation& annotation);
// "DELETE FROM annotations WHERE id = ?1"; an unknown id is no failure.
void delete_annotation(sql::Connection& conn, std::string_view id);

}  // namespace qm::reading
