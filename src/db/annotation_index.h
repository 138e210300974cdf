// The annotation full-text index filled in bulk. Three triggers keep annotations_fts in step with
// annotations row by row; inside a transaction every statement that fires them opens a statement
// savepoint, and the FTS5 table flushes its pending terms into a new segment at each one, so a
// transaction that writes many annotation rows pays one small segment (and the merges that follow) per
// row. While a DeferredAnnotationIndex is open on a connection, the triggers' inserts into the index are
// left out of every statement the connection compiles (their deletes stay, and find nothing: the index
// is emptied when the scope opens); finish() then fills the index from the table with one statement.
// The index ends up with exactly the rows the triggers would have left: one per annotation, under its
// rowid, with the segmented text and content.
//
// The stored schema is untouched: the triggers' inserts are dropped from the compiled statements by an
// authorizer installed for the scope, and every statement of the connection is compiled again at its
// next run when the scope opens and when it closes, so none compiled inside outlives it.
//
// The scope's authorizer replaces any other on the connection while it is open, and leaves none when it
// closes: it is opened only on connections that set no authorizer of their own (no engine connection
// does). The index is emptied through its own content table, so the connection must let ordinary
// statements write FTS5's tables (the main database's does; a hardened side connection does not).
//
// A text the segmenter refuses (not text, or not UTF-8) in a row written inside the scope fails at
// finish(), not at the statement that wrote it, and not at all when a later statement of the scope
// deletes or overwrites that row first; on rows the segmenter takes, the outcome is the triggers'.
//
// A scope opened on a connection that already has one open is inert: the outer one fills. Scopes run on
// the thread holding the connection, inside the caller's transaction (opening one outside a transaction
// is refused, as the emptied index would be committed on its own); after a failure (finish() not
// reached) the index is incomplete and the caller rolls back, as every writer of these rows does.
#pragma once

#include <string_view>

#include "core/sqlite.h"

namespace qm::db {

// Fills annotations_fts from annotations: (rowid, id, book_id, type, segmented text, segmented content or
// empty text) of every row, in rowid order.
inline constexpr std::string_view kFillAnnotationIndexSql =
    "INSERT INTO annotations_fts (rowid, id, book_id, type, text, content) SELECT rowid, id, book_id, type, "
    "qm_fts_segment(text), qm_fts_segment(COALESCE(content, '')) FROM annotations ORDER BY rowid";

class DeferredAnnotationIndex {
 public:
  // Empties the index and defers the triggers' inserts; throws the mapped database error, or "internal"
  // "the annotation index is deferred outside a transaction" on a connection in autocommit mode.
  explicit DeferredAnnotationIndex(sql::Connection& conn);
  ~DeferredAnnotationIndex();
  DeferredAnnotationIndex(const DeferredAnnotationIndex&) = delete;
  DeferredAnnotationIndex& operator=(const DeferredAnnotationIndex&) = delete;

  // Ends the deferral and fills the index from the table (nothing for an inert scope); throws the mapped
  // database error (a text the segmenter refuses among them).
  void finish();

 private:
  void release() noexcept;
  sql::Connection* conn_ = nullptr;  // null for an inert scope, and once released
};

}  // namespace qm::db
