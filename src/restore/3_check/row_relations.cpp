/*
 * Searches a candidate for broken references: foreign keys, messages without a conversation,
 * redirects and aliases that lead on to another one, and malformed virtual book bindings.
 * check_backup_row_relations runs these in a fixed order, which also sets the order of the issue
 * ids. lookup_candidate_rows turns a finding's rowid in the candidate into the entry id of the
 * plan before the sink records it, and a recorded issue does not stop the later checks.
 */
#include "restore/3_check/row_relations.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "plugins/plugin_ids.h"
#include "restore/base/row_key.h"
#include "restore/base/row_statements.h"

namespace qm::restore {

namespace {

constexpr std::size_t kProviderIdLimit = 4096;

// The text of a column as stored (no UTF-8 check: a registry value is the archive's data), or none.
std::optional<std::string_view> optional_raw_text(const sql::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return std::nullopt;
  return st.column_text(col);
}

}  // namespace

// key_type holds the JSON type name of the member's key, not its value, so any string passes
// there, even an empty one. The provider limit counts bytes: 1365 three-byte characters (4095)
// fit, 1366 (4098) do not.
bool is_valid_virtual_binding(const VirtualBindingMembers& binding) {
  if (!binding.plugin_id || !plugins::is_valid_plugin_id(*binding.plugin_id)) return false;
  if (!binding.provider_id) return false;
  const std::string_view provider = *binding.provider_id;
  if (provider.size() > kProviderIdLimit || provider.find('\0') != std::string_view::npos) return false;
  if (trim_unicode_white_space(provider).empty()) return false;
  return binding.key_type == "text";
}

std::optional<std::int64_t> lookup_candidate_rows(PlannedRestore& planned, sql::Connection& candidate,
                                                  std::string_view table, std::int64_t rowid) {
  if (!planned.tables.contains(std::string(table))) {
    throw CommandError::backup_incomplete("Unknown candidate reference table");
  }
  const std::vector<ColumnRecord> key = primary_key_columns(read_table_columns(candidate, table));
  // Without a primary key there is no row key to look up, so the issue is recorded with no entry
  // id.
  if (key.empty()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(key.size());
  for (const ColumnRecord& column : key) names.push_back(column.name);
  sql::CachedStatement st = db::prepare_cached_statement(
      candidate, "SELECT " + db::quote_sql_identifier_list(names) + " FROM " + db::quote_sql_identifier(table) +
                     " WHERE rowid=?1");
  RowKey row_key;
  {
    // The reset runs even when a step or the encoding throws, so the cached statement is not left
    // standing on a row for its next use.
    db::detail::ResetOnExit reset{*st};
    st->bind(1, rowid);
    if (!st->step()) throw CommandError::internal("Missing candidate issue row");
    append_row_key_count(row_key, key.size());
    for (std::size_t i = 0; i < key.size(); ++i) encode_row_key_value(row_key, *st, static_cast<int>(i));
  }
  return query_row_match_entry_id(planned.plan, table, row_key);
}

// The first column of `query` must be the rowid of a row in `table`; nothing here compares the
// two, and a rowid of another table would name the wrong entry or fail the lookup.
void check_relation_query(PlannedRestore& planned, sql::Connection& candidate, std::string_view table,
                          std::string_view kind, std::string_view related_table, std::string_view query,
                          const backup::Checkpoint& probe, RowIssueSink& sink) {
  sql::Statement st = db::prepare_statement(candidate, query);
  while (st.step()) {
    backup::pass_checkpoint(probe);
    const std::int64_t rowid = db::Row(st).integer(0);
    sink.record_row_issue(kind, table, lookup_candidate_rows(planned, candidate, table, rowid), related_table);
  }
}

void check_virtual_book_relations(PlannedRestore& planned, sql::Connection& candidate,
                                  const backup::Checkpoint& probe, RowIssueSink& sink) {
  // json_type raises an error on malformed text, so json_valid guards it: broken JSON, like an
  // array, gives 0 and becomes an issue instead of ending the check. No registry row means no
  // issue.
  sql::Statement registry = db::prepare_statement(
      candidate,
      "SELECT rowid,CASE WHEN json_valid(value_json) THEN json_type(value_json)='object' ELSE 0 END FROM app_kv "
      "WHERE key='quire-mark-virtual-books'");
  if (registry.step()) {
    const db::Row row(registry);
    const std::int64_t rowid = row.integer(0);
    const bool is_object = row.boolean(1);
    registry.reset();
    const std::optional<std::int64_t> entry_id = lookup_candidate_rows(planned, candidate, "app_kv", rowid);
    if (!is_object) {
      sink.record_row_issue("virtualBinding", "app_kv", entry_id, "books");
    } else {
      // j.value is sure to be JSON text only for an object or array member, hence the j.type test
      // before each path lookup. For {"a":5} all three values are NULL, and for a "key" of 7 the
      // last is 'integer'; both fail. An empty object gives no rows and no issue.
      sql::Statement members = db::prepare_statement(
          candidate,
          "SELECT j.key, CASE WHEN j.type='object' THEN CASE WHEN json_type(j.value,'$.pluginId')='text' THEN "
          "json_extract(j.value,'$.pluginId') END END, CASE WHEN j.type='object' THEN CASE WHEN "
          "json_type(j.value,'$.providerId')='text' THEN json_extract(j.value,'$.providerId') END END, CASE WHEN "
          "j.type='object' THEN json_type(j.value,'$.key') END FROM app_kv, json_each(value_json) j WHERE "
          "app_kv.key='quire-mark-virtual-books'");
      while (members.step()) {
        backup::pass_checkpoint(probe);
        const VirtualBindingMembers binding{optional_raw_text(members, 1), optional_raw_text(members, 2),
                                            optional_raw_text(members, 3)};
        if (!is_valid_virtual_binding(binding)) {
          // One issue names the registry; a second invalid member adds nothing the review could show.
          sink.record_row_issue("virtualBinding", "app_kv", entry_id, "books");
          break;
        }
      }
    }
  }
}

void check_backup_row_relations(PlannedRestore& planned, sql::Connection& candidate, const backup::Checkpoint& probe,
                                RowIssueSink& sink) {
  {
    // The candidate's inserts ran with foreign keys off, so a missing parent shows up only here. A
    // row with two broken references gives two issues; a child table WITHOUT ROWID reports a NULL
    // rowid, hence no entry id.
    sql::Statement violations = db::prepare_statement(candidate, "PRAGMA foreign_key_check");
    while (violations.step()) {
      backup::pass_checkpoint(probe);
      const db::Row row(violations);
      const std::string child = row.text(0);
      const std::optional<std::int64_t> rowid = row.optional_integer(1);
      const std::string parent = row.text(2);
      const std::optional<std::int64_t> entry_id =
          rowid ? lookup_candidate_rows(planned, candidate, child, *rowid) : std::nullopt;
      sink.record_row_issue("foreignKey", child, entry_id, parent);
    }
  }
  check_relation_query(planned, candidate, "ai_messages", "conversation", "ai_conversations",
                       "SELECT rowid FROM ai_messages m WHERE NOT EXISTS(SELECT 1 FROM ai_conversations c WHERE "
                       "c.id=m.conversation_id)",
                       probe, sink);
  // A redirect may be only one hop long. With A to B and B to C, the row A to B is reported, since
  // B is itself merged; a row that redirects to itself is reported too.
  check_relation_query(planned, candidate, "entity_redirects", "entityRedirect", "entity_redirects",
                       "SELECT r.rowid FROM entity_redirects r WHERE EXISTS(SELECT 1 FROM entity_redirects next WHERE "
                       "next.merged_id=r.keep_id)",
                       probe, sink);
  check_relation_query(planned, candidate, "book_aliases", "bookAlias", "book_aliases",
                       "SELECT r.rowid FROM book_aliases r WHERE EXISTS(SELECT 1 FROM book_aliases next WHERE "
                       "next.merged_id=r.keep_id)",
                       probe, sink);
  check_virtual_book_relations(planned, candidate, probe, sink);
}

}  // namespace qm::restore
