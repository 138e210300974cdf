/*
 * Turns a selector into one canonical text, stores it with a position and an epoch under a random
 * token, and later serves the changes after that position to the same owner with an equivalent
 * selector. Opening and reading both check their arguments before the transaction starts and both
 * end in the same cursor insert, which also prunes. Reading needs a write transaction as well,
 * since each page stores a new cursor.
 */
#include "plugin_data/capability_changes.h"

#include <algorithm>
#include <vector>

#include "core/command_error.h"
#include "core/transaction.h"
#include "db/query.h"
#include "json/encode.h"
#include "plugin_data/capability_change_queries.h"

namespace qm::plugin_data {
namespace {

CommandError invalid_selector() { return CommandError::changes_invalid_query("Invalid change selector"); }
CommandError cursor_expired() {
  return CommandError::changes_cursor_expired("Change history or cursor expired; capture a new baseline");
}
CommandError scope_changed() {
  return CommandError::changes_cursor_scope_changed("Change cursor belongs to different grants or query");
}

// Both ends are inclusive, and the count is in bytes, not characters.
bool within(std::string_view s, std::size_t min_bytes, std::size_t max_bytes) {
  return s.size() >= min_bytes && s.size() <= max_bytes;
}

// An empty list passes, an empty entry does not.
bool valid_list(const std::vector<std::string>& list) {
  if (list.size() > kMaxSelectorListEntries) return false;
  return std::ranges::all_of(list, [](const std::string& e) { return within(e, 1, kMaxSelectorEntryBytes); });
}

void sort_unique(std::vector<std::string>& list) {
  std::ranges::sort(list);  // std::string compares bytes as unsigned char
  // std::unique drops only adjacent repeats, hence the sort before it: {b, a, b} becomes {a, b,
  // b}, then {a, b}.
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The checked selector with both lists sorted and de-duplicated.
ChangeSelector normalized_selector(std::size_t owner_length, ChangeSelector s) {
  if (owner_length < 1 || owner_length > kMaxChangeOwnerBytes) throw invalid_selector();
  if (s.projection_key && s.projection_key->size() > kMaxProjectionKeyBytes) throw invalid_selector();
  if (!valid_list(s.event_types) || !valid_list(s.settings_keys)) throw invalid_selector();
  if (s.book_id && !within(*s.book_id, 1, kMaxChangeBookIdBytes)) throw invalid_selector();
  if (s.plugin_id && !within(*s.plugin_id, 1, kMaxChangePluginIdBytes)) throw invalid_selector();
  // Settings other than the reader's own carry no book, so a book-bound reader could never see them.
  if (s.book_id && !std::ranges::all_of(s.settings_keys, [](const std::string& k) {
        // An empty key list passes this test, so a book-bound selector need not name settings.
        return k == "quire-mark-reader-settings" || k == "quire-mark-reader-overrides";
      }))
    throw invalid_selector();
  sort_unique(s.event_types);
  sort_unique(s.settings_keys);
  return s;
}

}  // namespace

std::string canonical_change_selector(std::size_t owner_length, const ChangeSelector& selector) {
  return json::encode_json_text(normalized_selector(owner_length, selector));
}

std::string current_capability_epoch(sql::Connection& conn) {
  // Has to run before the SELECT, which fails on a missing row. A recreated row gets a new random
  // epoch, so cursors stored under the former one expire at their next read.
  sql::Statement ensure = db::prepare_statement(
      conn, "INSERT OR IGNORE INTO capability_change_state(id,epoch) VALUES(1,lower(hex(randomblob(24))))");
  db::execute(ensure, {});
  sql::Statement st = db::prepare_statement(conn, kCapabilityChangeEpochSql);
  return query_capability_change_epoch(st);
}

std::string insert_capability_cursor(sql::Connection& conn, std::string_view owner, std::string_view selector_text,
                                     std::int64_t seq, std::string_view epoch) {
  sql::Statement token_st = db::prepare_statement(conn, kNewCursorTokenSql);
  std::string token = query_new_cursor_token(token_st);
  sql::Statement insert = db::prepare_statement(
      conn, "INSERT INTO capability_change_cursors(token,owner,selector,seq,epoch) VALUES(?1,?2,?3,?4,?5)");
  db::execute(insert, {token, owner, selector_text, seq, epoch});
  // Runs after the insert so that the new cursor counts: an owner holding 256 briefly has 257 and
  // loses the one with the lowest rowid.
  sql::Statement prune = db::prepare_statement(
      conn,
      "DELETE FROM capability_change_cursors WHERE owner=?1 AND rowid NOT IN (SELECT rowid FROM "
      "capability_change_cursors WHERE owner=?1 ORDER BY rowid DESC LIMIT 256)");
  db::execute(prune, {owner});
  return token;
}

std::string open_capability_cursor(sql::Connection& conn, std::string_view owner, const ChangeSelector& selector) {
  const std::string canonical = canonical_change_selector(owner.size(), selector);
  // Position, epoch and cursor belong to one write transaction, so no other connection can add a
  // change between reading the position and storing it.
  return sql::in_immediate_transaction(conn, [&] {
    sql::Statement last_st = db::prepare_statement(conn, kCapabilityChangeLastSeqSql);
    const std::int64_t position = query_capability_change_last_seq(last_st);
    const std::string epoch = current_capability_epoch(conn);
    return insert_capability_cursor(conn, owner, canonical, position, epoch);
  });
}

ChangePage read_change_feed(sql::Connection& conn, std::string_view owner, const ChangeSelector& selector,
                            std::string_view cursor, std::uint64_t limit) {
  const ChangeSelector normal = normalized_selector(owner.size(), selector);
  const std::string canonical = json::encode_json_text(normal);
  // A token of the wrong length is an invalid query, not an expired cursor. The upper bound on
  // limit also keeps the later limit + 1 from overflowing.
  if (cursor.size() != kChangeCursorTokenBytes || limit < 1 || limit > kMaxChangePageLimit) throw invalid_selector();
  const std::string event_types = json::encode_json_text(normal.event_types);
  const std::string settings_keys = json::encode_json_text(normal.settings_keys);

  return sql::in_immediate_transaction(conn, [&] {
    sql::Statement cursor_st = db::prepare_statement(conn, kCapabilityChangeCursorSql);
    // The lookup needs both token and owner, so another owner's token gets the same answer as a
    // pruned one.
    const auto stored = query_capability_change_cursor(cursor_st, cursor, owner);
    if (!stored) throw cursor_expired();
    const std::string epoch = current_capability_epoch(conn);
    // The scope is judged before the expiry: a reader that changed its query must hear that first.
    if (stored->selector != canonical) throw scope_changed();
    const CapabilityChangeBounds bounds = read_capability_change_bounds(conn);
    // With a stored seq of 10, a lowest position of 11 still continues without a gap, while 12
    // means that 11 is gone. A seq beyond the last assigned position cannot come from the present
    // numbering.
    if (stored->epoch != epoch || bounds.lowest > stored->seq + 1 || stored->seq > bounds.last) throw cursor_expired();

    sql::Statement page_st = db::prepare_statement(conn, kCapabilityChangePageSql);
    // Asks for one row more than the page holds, which shows whether more are waiting without a
    // separate count.
    auto rows = db::query_rows(
        page_st, {stored->seq, event_types, settings_keys, normal.book_id, normal.plugin_id, limit + 1},
        map_capability_change_row);
    ChangePage page;
    page.has_more = rows.size() > limit;
    if (page.has_more) rows.resize(limit);
    // With limit 2 and matches at 5, 8 and 9, the page ends at 8 and 9 comes next time; with a
    // single match at 5 and a last position of 20, the cursor moves on to 20. As limit is at least
    // 1, back() has a row whenever has_more is set.
    const std::int64_t position = page.has_more ? rows.back().seq : bounds.last;
    page.changes.reserve(rows.size());
    for (auto& r : rows) page.changes.push_back(std::move(r.change));
    page.cursor = insert_capability_cursor(conn, owner, canonical, position, epoch);
    return page;
  });
}

}  // namespace qm::plugin_data
