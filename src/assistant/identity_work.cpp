/*
 * Keeps a resumable page log in one work row and a pages table, where the live pages are those
 * from base_index up to but not including page_count. Each command checks the form of its request
 * first, then opens a transaction, compares the rebuilt snapshot's revision with the expected one,
 * and only then reads the work row and acts. Append moves page_count up by one, and compact moves
 * base_index up to page_count. Repeating an append or a compaction with the same text is answered
 * from the stored state without a write.
 */
#include "assistant/identity_work.h"

#include <nlohmann/json.hpp>

#include "assistant/identity_consolidation.h"
#include "assistant/identity_queries.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "db/query.h"
#include "json/decode_error.h"
#include "json/value.h"

namespace qm::assistant {

namespace {

CommandError invalid_work_page() { return CommandError::memory_invalid_input("Invalid identity work page"); }
CommandError work_source_changed() { return CommandError::memory_conflict("Identity work or source set changed"); }

void check_work_revision(std::string_view expected_revision) {
  if (!is_consolidation_revision(expected_revision)) throw invalid_work_page();
}

// The greatest index is one below the greatest page count, so the index + 1 that an append stores
// as the new count stays within its limit.
void check_work_index(std::int64_t index) {
  if (index < 0 || index > kMaxIdentityPageIndex) throw invalid_work_page();
}

// One JSON object within `max_bytes`; only tested, the caller stores the text as given.
void check_work_object(std::string_view text, std::size_t max_bytes) {
  // The size is tested in bytes before parsing, so an oversized text is refused without the cost
  // of decoding it.
  if (text.size() > max_bytes) throw invalid_work_page();
  bool is_object = false;
  try {
    // Malformed JSON leaves is_object false, so it ends in the same error as a well-formed array,
    // string or number.
    is_object = json::parse_json(text).is_object();
  } catch (const json::DecodeError&) {
  }
  if (!is_object) throw invalid_work_page();
}

IdentityWorkReceipt work_receipt(std::string_view revision, std::int64_t page_count, std::string_view status) {
  return {std::string(revision), page_count, std::string(status)};
}

}  // namespace

std::optional<IdentityWorkState> read_identity_work_state(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(
      conn, "SELECT revision,page_count,base_index,checkpoint FROM identity_consolidation_work WHERE id=1");
  return db::query_row_optional(st, {}, [](const db::Row& r) {
    return IdentityWorkState{r.text(0), r.integer(1), r.integer(2), r.optional_text(3)};
  });
}

// A log of another revision is treated as no log: a read then answers with zero counts, and an
// append may only start again at index 0.
std::optional<IdentityWorkState> identity_work_state_for_revision(std::optional<IdentityWorkState> state,
                                                                  std::string_view expected_revision) {
  if (state && state->revision == expected_revision) return state;
  return std::nullopt;
}

void check_identity_work_source(sql::Connection& conn, std::string_view expected_revision) {
  // The work row's revision only tells what the log was started for; rebuilding the snapshot is
  // what shows whether the sources still match.
  if (build_identity_consolidation_snapshot(conn).revision != expected_revision) throw work_source_changed();
}

IdentityWorkPage read_identity_work_page(sql::Connection& conn, std::string_view expected_revision,
                                         std::int64_t index) {
  check_work_revision(expected_revision);
  check_work_index(index);
  return sql::in_deferred_transaction(conn, [&] {
    check_identity_work_source(conn, expected_revision);
    const std::optional<IdentityWorkState> state =
        identity_work_state_for_revision(read_identity_work_state(conn), expected_revision);
    // With both counts at 0 the live range is empty, so a revision without a log gets no page text
    // at any index.
    IdentityWorkPage page{std::string(expected_revision), index, 0, 0, std::nullopt, std::nullopt};
    if (state) {
      page.page_count = state->page_count;
      page.base_index = state->base_index;
      page.checkpoint = state->checkpoint;
    }
    // A page below the base was folded into the checkpoint; index 0 stays the way to ask for the state.
    if (index != 0 && index < page.base_index) throw work_source_changed();
    // With base_index 3 and page_count 5, indexes 3 and 4 return their text, 5 returns the state
    // without text, 1 is refused above, and 0 returns the state and checkpoint only.
    if (page.base_index <= index && index < page.page_count) page.json = query_identity_work_page(conn, index);
    return page;
  });
}

IdentityWorkReceipt append_identity_work_page(sql::Connection& conn, std::string_view expected_revision,
                                              std::int64_t index, std::string_view json) {
  check_work_revision(expected_revision);
  check_work_index(index);
  check_work_object(json, kMaxIdentityPageBytes);
  // The write lock is taken before the checks, so no other writer can change the sources or the
  // log between the comparison and the insert.
  return sql::in_immediate_transaction(conn, [&]() -> IdentityWorkReceipt {
    check_identity_work_source(conn, expected_revision);
    const std::optional<IdentityWorkState> state =
        identity_work_state_for_revision(read_identity_work_state(conn), expected_revision);
    std::int64_t base_index = 0;
    if (!state) {
      if (index != 0) throw work_source_changed();
      // The first page of a new log: whatever an older revision left goes.
      conn.exec("DELETE FROM identity_consolidation_pages");
      // The row starts with a count of 0 and is raised to 1 once the page is inserted. The
      // conflict branch also clears base_index and the checkpoint, which would otherwise carry
      // over from the older revision.
      sql::Statement st = db::prepare_statement(
          conn,
          "INSERT INTO identity_consolidation_work(id,revision,page_count) VALUES(1,?1,0) ON CONFLICT(id) DO UPDATE "
          "SET revision=excluded.revision,page_count=0,base_index=0,checkpoint=NULL");
      db::execute(st, {expected_revision});
    } else {
      base_index = state->base_index;
      // An index equal to page_count is the next free position. A higher one would leave a gap,
      // and one below base_index has no stored text left to compare with.
      if (index < state->base_index || index > state->page_count) throw work_source_changed();
      if (index < state->page_count) {
        // A retry whose first answer was lost sends the stored text again.
        if (query_identity_work_page_for_append(conn, index) != json) throw work_source_changed();
        return work_receipt(expected_revision, state->page_count, "retained");
      }
    }
    // The limit counts live pages, not the index itself: with base_index 0, index 4095 is the last
    // accepted, while after a compaction at 4096 pages index 4096 is accepted again.
    if (index - base_index > kMaxLiveIdentityPages - 1)
      throw CommandError::memory_invalid_input("Compact identity work before appending more pages");
    sql::Statement insert =
        db::prepare_statement(conn, "INSERT INTO identity_consolidation_pages(page_index,json) VALUES(?1,?2)");
    db::execute(insert, {index, json});
    update_identity_work_page_count(conn, index + 1);
    return work_receipt(expected_revision, index + 1, "appended");
  });
}

IdentityWorkReceipt compact_identity_work(sql::Connection& conn, std::string_view expected_revision,
                                          std::int64_t expected_page_count, std::string_view json) {
  check_work_revision(expected_revision);
  if (expected_page_count < 1 || expected_page_count > kMaxIdentityPageCount) throw invalid_work_page();
  check_work_object(json, kMaxIdentityCheckpointBytes);
  return sql::in_immediate_transaction(conn, [&]() -> IdentityWorkReceipt {
    check_identity_work_source(conn, expected_revision);
    const std::optional<IdentityWorkState> state = read_identity_work_state(conn);
    // The exact count is required because the checkpoint replaces every page; a page appended
    // after the caller composed it would otherwise be deleted without being represented.
    if (!state || state->revision != expected_revision || state->page_count != expected_page_count)
      throw work_source_changed();
    // Equal values mean that nothing was appended since the last compaction. The expected count is
    // at least 1, so a new log with base_index 0 cannot be mistaken for a compacted one.
    if (state->base_index == expected_page_count) {
      if (state->checkpoint != json) throw work_source_changed();
      return work_receipt(expected_revision, expected_page_count, "retained");
    }
    conn.exec("DELETE FROM identity_consolidation_pages");
    // Numbering continues after compaction: a log of 5 pages ends with base_index and page_count
    // both 5, and the next append must use index 5.
    sql::Statement st = db::prepare_statement(
        conn, "UPDATE identity_consolidation_work SET base_index=page_count,checkpoint=?1 WHERE id=1");
    db::execute(st, {json});
    return work_receipt(expected_revision, expected_page_count, "compacted");
  });
}

}  // namespace qm::assistant
