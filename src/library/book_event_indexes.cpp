/*
 * Creates the two event indexes, one after the other, on the given connection.
 */
#include "library/book_event_indexes.h"

namespace qm::library {

void ensure_book_event_indexes(sql::Connection& conn) {
  conn.exec(kBookLifecycleEventIndexSql);
  conn.exec(kEventAggregateStampIndexSql);
}

}  // namespace qm::library
