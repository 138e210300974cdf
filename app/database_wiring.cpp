/*
 * Gathers the addresses of reading, assistant and library functions in one db::DomainSql and hands
 * it to the database layer in a single call.
 */
#include "app/database_wiring.h"

#include <mutex>

#include "assistant/context_source_clock.h"
#include "db/domain_sql.h"
#include "library/book_event_indexes.h"
#include "reading/fts_segment.h"
#include "reading/progress_order.h"

namespace qm::app {

// Concurrent callers block until the first finishes, so on return the parts are installed; if the
// lambda throws, the flag stays unset and the next call tries again.
void install_database_parts() {
  static std::once_flag once;
  std::call_once(once, [] {
    db::DomainSql parts;
    parts.compare_reading_progress = &reading::compare_reading_progress;
    parts.fts_segment_value = &reading::fts_segment_value;
    parts.create_context_bundle_source_clock = &assistant::create_context_bundle_source_clock;
    parts.create_context_source_triggers = &assistant::create_context_source_triggers;
    parts.ensure_book_event_indexes = &library::ensure_book_event_indexes;
    db::install_domain_sql(parts);
  });
}

}  // namespace qm::app
