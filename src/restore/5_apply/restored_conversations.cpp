#include "restore/5_apply/restored_conversations.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "core/command_error.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "restore/base/row_statements.h"

namespace qm::restore {

namespace {

void merge_conversation_times(sql::Connection& live, sql::Connection& candidate, const backup::Checkpoint& checkpoint) {
  sql::Statement rows = db::prepare_statement(candidate, "SELECT id,created_at,updated_at,cleared_at FROM ai_conversations");
  sql::Statement update = db::prepare_statement(live, "UPDATE ai_conversations SET updated_at=?2 WHERE id=?1");
  while (rows.step()) {
    backup::pass_checkpoint(checkpoint);
    update.reset();
    update.bind(1, rows.column_value(0));
    update.bind(2, rows.column_value(2));
    // A conversation the live table lacks changes nothing: the replay decides which ones exist.
    update.run();
  }
}

// The statements over the candidate's column list: the live row by id, its insert and its update.
struct ErroredMessageSql {
  std::string read;
  std::string insert;
  std::string update;
};

ErroredMessageSql errored_message_sql(const std::vector<std::string>& quoted_columns) {
  std::string names;
  std::string placeholders;
  std::string assignments;
  for (std::size_t i = 0; i < quoted_columns.size(); ++i) {
    const std::string param = '?' + std::to_string(i + 1);
    if (i > 0) {
      names += ',';
      placeholders += ',';
      assignments += ',';
    }
    names += quoted_columns[i];
    placeholders += param;
    assignments += quoted_columns[i] + '=' + param;
  }
  const std::string id_param = '?' + std::to_string(quoted_columns.size() + 1);
  return {"SELECT " + names + " FROM ai_messages WHERE id=?1",
          "INSERT INTO ai_messages (" + names + ") VALUES (" + placeholders + ")",
          "UPDATE ai_messages SET " + assignments + " WHERE id=" + id_param};
}

// The live statements that bring one errored message to the candidate's values, prepared once per
// merge: the rows stream through them.
class ErroredMessageWriter {
 public:
  ErroredMessageWriter(sql::Connection& live, const std::vector<std::string>& quoted_columns)
      : ErroredMessageWriter(live, errored_message_sql(quoted_columns), static_cast<int>(quoted_columns.size())) {}

  // The replayed log usually holds the message already (its failure lives outside the log, so the live
  // row may differ in it): equal values stay, others take the candidate's, and a missing row is copied.
  void write(const sql::Statement& message, int id_column) {
    read_.reset();
    read_.bind(1, message.column_value(id_column));
    if (!read_.step()) {
      run_with_row(insert_, message, std::nullopt);
      return;
    }
    bool equal = true;
    for (int i = 0; i < column_count_ && equal; ++i) equal = read_.column_value(i) == message.column_value(i);
    read_.reset();
    if (!equal) run_with_row(update_, message, id_column);
  }

 private:
  // Binds the candidate row's values in column order (each in its own storage class), and the id after
  // them when the statement names it.
  void run_with_row(sql::Statement& st, const sql::Statement& message, std::optional<int> id_column) {
    st.reset();
    for (int i = 0; i < column_count_; ++i) {
      const int rc = sqlite3_bind_value(st.handle(), i + 1, sqlite3_column_value(message.handle(), i));
      if (rc != SQLITE_OK) throw st.connection().error(rc);
    }
    if (id_column) st.bind(column_count_ + 1, message.column_value(*id_column));
    st.run();
  }

  ErroredMessageWriter(sql::Connection& live, const ErroredMessageSql& text, int column_count)
      : column_count_(column_count),
        read_(db::prepare_statement(live, text.read)),
        insert_(db::prepare_statement(live, text.insert)),
        update_(db::prepare_statement(live, text.update)) {}

  int column_count_ = 0;
  sql::Statement read_;
  sql::Statement insert_;
  sql::Statement update_;
};

int message_column(const sql::Statement& rows, std::string_view name) {
  const int i = rows.column_index(name);
  if (i < 0) throw db::unknown_column_name_error(name);
  return i;
}

void merge_messages(sql::Connection& live, sql::Connection& candidate, const backup::Checkpoint& checkpoint) {
  std::vector<std::string> quoted;
  for (const ColumnRecord& column : read_table_columns(candidate, "ai_messages")) {
    quoted.push_back(db::quote_sql_identifier(column.name));
  }
  std::string names;
  for (std::size_t i = 0; i < quoted.size(); ++i) names += (i > 0 ? "," : "") + quoted[i];
  // The columns named, so that the values bound by position are the table's in its own order.
  sql::Statement rows = db::prepare_statement(candidate, "SELECT " + names + " FROM ai_messages");
  const int id = message_column(rows, "id");
  const int error = message_column(rows, "error");
  const int parts_json = message_column(rows, "parts_json");
  const int seq = message_column(rows, "seq");
  ErroredMessageWriter errored(live, quoted);
  while (rows.step()) {
    backup::pass_checkpoint(checkpoint);
    if (rows.column_type(error) != SQLITE_NULL) {
      errored.write(rows, id);
      continue;
    }
    const RestoredMessageParts parts{rows.column_value(id), rows.column_value(parts_json), rows.column_value(seq)};
    if (update_restored_message(live, parts) != 1) throw internal_error("Restored message fact is missing");
  }
}

}  // namespace

std::uint64_t update_restored_message(sql::Connection& live, const RestoredMessageParts& message) {
  sql::CachedStatement update =
      db::prepare_cached_statement(live, "UPDATE ai_messages SET parts_json=?2,error=NULL,seq=?3 WHERE id=?1");
  update->bind(1, message.id);
  update->bind(2, message.parts_json);
  update->bind(3, message.seq);
  return static_cast<std::uint64_t>(update->run());
}

void merge_restored_conversations(sql::Connection& live, sql::Connection& candidate,
                                  const backup::Checkpoint& checkpoint) {
  merge_conversation_times(live, candidate, checkpoint);
  merge_messages(live, candidate, checkpoint);
}

}  // namespace qm::restore
