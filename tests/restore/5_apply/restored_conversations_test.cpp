// The conversation merge of a restore's apply, on a real library database (the live side) and a copy of
// it edited as a candidate, as the apply hands them over.
#include "restore/5_apply/restored_conversations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "backup/backup_tasks.h"
#include "db/database.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing_support::error_of;
using testing_support::kNoError;
using testing_support::TempDir;

// Every row of a table as "v1|v2|…", each value with its storage class, ordered by the first column.
std::vector<std::string> dump(sql::Connection& conn, std::string_view select) {
  // The rows keep the order the statement gives them; nothing is sorted here, so a select whose
  // result is compared row by row needs its own ORDER BY.
  std::vector<std::string> out;
  sql::Statement st = conn.prepare(select);
  while (st.step()) {
    std::string row;
    for (int i = 0; i < st.column_count(); ++i) {
      if (i > 0) row += '|';
      switch (st.column_type(i)) {
        // NULL becomes the word "null" while an empty text adds nothing, so the two stay apart: m2
        // with content '' and seq 2 reads "2||t2" in the expected rows below.
        case SQLITE_NULL: row += "null"; break;
        case SQLITE_INTEGER: row += std::to_string(st.column_int64(i)); break;
        // Built from pointer and size, so a zero byte inside the blob does not cut the value
        // short.
        case SQLITE_BLOB: row += "blob:" + std::string(reinterpret_cast<const char*>(st.column_blob(i).data()), st.column_blob(i).size()); break;
        default: row += std::string(st.column_text(i)); break;
      }
    }
    out.push_back(row);
  }
  return out;
}

// The column order here is the order of the values in every expected message string, so a column
// added or moved changes all of them.
constexpr std::string_view kMessages =
    "SELECT id,conversation_id,role,seq,content,created_at,attachments_json,parts_json,error FROM ai_messages ORDER BY id";
constexpr std::string_view kConversations = "SELECT id,updated_at FROM ai_conversations ORDER BY id";

// Both sides start with conversation "c1" and its message "m1" without error; each case then edits the
// live side and the candidate (a copy taken at that point) on its own.
struct MergeCase {
  std::string name;
  // Runs after the candidate was copied and before the write counters exist, so it neither reaches
  // the candidate nor counts as a write of the merge.
  std::string live_sql;
  std::string candidate_sql;
  // When an error is expected, the three fields below are not compared; only the error and the
  // state after the rollback are.
  CommandError expected = kNoError;
  std::vector<std::string> messages;       // the live messages afterwards (on success)
  std::vector<std::string> conversations;  // the live conversations afterwards (on success)
  std::int64_t live_writes = -1;           // rows the merge wrote into ai_messages, when the case counts them
  friend void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kM1 = "m1|c1|user|1|hello|t1|null|[\"p\"]|null";

// A candidate message with an error is compared and copied as a whole row, while one without an
// error only hands over parts and seq and clears the live error. That second update is written
// even when nothing differs, which explains the counts: in the third case m2 is inserted and the
// unchanged m1 is updated, giving 2, and in the last case m1 alone gives 1. The last case also
// shows that c2, a conversation only the candidate has, is not added to the library.
std::vector<MergeCase> merge_cases() {
  return {
      {"an errored message equal on both sides changes nothing",
       "UPDATE ai_messages SET error='boom' WHERE id='m1'", "UPDATE ai_messages SET error='boom' WHERE id='m1'", kNoError,
       {"m1|c1|user|1|hello|t1|null|[\"p\"]|boom"}, {"c1|u1"}, 0},
      {"an errored message with other values ends equal to the candidate",
       "UPDATE ai_messages SET error='live failure',parts_json=NULL WHERE id='m1'",
       "UPDATE ai_messages SET error='restored failure',content='hello again',attachments_json='[]' WHERE id='m1'",
       kNoError, {"m1|c1|user|1|hello again|t1|[]|[\"p\"]|restored failure"}, {"c1|u1"}, 1},
      {"an errored message in the candidate alone is inserted with all its columns", "",
       "INSERT INTO ai_messages VALUES ('m2','c1','assistant',2,'','t2','[1]','[\"q\"]','timeout')", kNoError,
       {kM1, "m2|c1|assistant|2||t2|[1]|[\"q\"]|timeout"}, {"c1|u1"}, 2},
      {"a normal message takes the candidate's parts and seq and loses its error",
       "UPDATE ai_messages SET error='stale',parts_json='[\"old\"]' WHERE id='m1'",
       "UPDATE ai_messages SET parts_json='[\"new\"]',seq=7,content='not copied' WHERE id='m1'", kNoError,
       {"m1|c1|user|7|hello|t1|null|[\"new\"]|null"}, {"c1|u1"}, 1},
      {"a normal message without a live row", "DELETE FROM ai_messages WHERE id='m1'", "",
       internal_error("Restored message fact is missing"), {}, {}},
      {"a conversation newer in the library is set back to the candidate's time",
       "UPDATE ai_conversations SET updated_at='u9' WHERE id='c1'", "INSERT INTO ai_conversations VALUES ('c2','t','u2',NULL)",
       kNoError, {kM1}, {"c1|u1"}, 1},
  };
}

class RestoredConversationMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(RestoredConversationMerge, BringsTheLiveTablesToTheCandidate) {
  const MergeCase& c = GetParam();
  // Declared before the connections and therefore destroyed after them, so the database files are
  // closed by the time the directory object goes.
  TempDir dir;
  db::OpenedDatabase live = db::open_database(dir.path() / "live");
  live.connection.exec(
      "INSERT INTO ai_conversations VALUES ('c1','t0','u1',NULL);"
      "INSERT INTO ai_messages(id,conversation_id,role,seq,content,created_at,parts_json) "
      "VALUES ('m1','c1','user',1,'hello','t1','[\"p\"]');");
  const std::string candidate_path = (dir.path() / "rows.sqlite").string();
  // SQLite refuses VACUUM inside a transaction, so the copy has to be taken before the BEGIN
  // below.
  live.connection.exec("VACUUM INTO '" + candidate_path + "'");
  sql::Connection candidate = sql::Connection::open(candidate_path, SQLITE_OPEN_READWRITE);
  candidate.exec(c.candidate_sql);
  live.connection.exec(c.live_sql);
  // Every write into the live messages, counted by a trigger of this connection alone.
  live.connection.exec(
      "CREATE TEMP TABLE message_writes(n INTEGER);"
      "CREATE TEMP TRIGGER count_message_updates AFTER UPDATE ON main.ai_messages BEGIN INSERT INTO message_writes VALUES (1); END;"
      "CREATE TEMP TRIGGER count_message_inserts AFTER INSERT ON main.ai_messages BEGIN INSERT INTO message_writes VALUES (1); END;");
  // Taken after the case's live edits, so the rollback is measured against the edited library and
  // not against the common start.
  const std::vector<std::string> messages_before = dump(live.connection, kMessages);
  // The last case expects three calls: conversations c1 and c2 and message m1.
  std::uint64_t checkpoints = 0;

  // The merge works inside its caller's transaction. Were it to commit or roll back itself, the
  // ROLLBACK at the end would fail for want of an open transaction.
  live.connection.exec("BEGIN IMMEDIATE");
  const CommandError error =
      error_of([&] { merge_restored_conversations(live.connection, candidate, [&] { ++checkpoints; }); });
  EXPECT_EQ(error, c.expected);
  if (error == kNoError) {
    EXPECT_EQ(dump(live.connection, kMessages), c.messages);
    EXPECT_EQ(dump(live.connection, kConversations), c.conversations);
    // The counts have to be read before the rollback, because the temp table belongs to the same
    // transaction and is emptied with it.
    if (c.live_writes >= 0) {
      EXPECT_EQ(dump(live.connection, "SELECT count(*) FROM message_writes"),
                std::vector<std::string>{std::to_string(c.live_writes)});
    }
    // Once per candidate conversation and per candidate message.
    EXPECT_EQ(checkpoints, dump(candidate, "SELECT id FROM ai_conversations UNION ALL SELECT id FROM ai_messages").size());
  }
  // Runs after a failed merge as well, so whatever was written before the error has to disappear
  // too.
  live.connection.exec("ROLLBACK");
  EXPECT_EQ(dump(live.connection, kMessages), messages_before);
}

INSTANTIATE_TEST_SUITE_P(Table, RestoredConversationMerge, ::testing::ValuesIn(merge_cases()),
                         [](const ::testing::TestParamInfo<MergeCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and wants them unique, so the sentence in `name` cannot be used
                           // as it stands.
                           return testing_support::case_test_name(info.param.name);
                         });

// The merge stops at the checkpoint that throws, and a candidate column the library lacks is the
// database's own error.
TEST(RestoredConversationMergeFailures, StopsAtTheCheckpointAndAtAColumnTheLibraryLacks) {
  TempDir dir;
  db::OpenedDatabase live = db::open_database(dir.path() / "live");
  live.connection.exec("INSERT INTO ai_conversations VALUES ('c1','t0','u1',NULL);");
  const std::string candidate_path = (dir.path() / "rows.sqlite").string();
  live.connection.exec("VACUUM INTO '" + candidate_path + "'");
  sql::Connection candidate = sql::Connection::open(candidate_path, SQLITE_OPEN_READWRITE);
  // Edited after the copy, so only the candidate has the column "tone". m9 carries an error on
  // purpose: it has no live row, and without the error the merge would report a missing message
  // instead of trying to insert all its columns.
  candidate.exec("UPDATE ai_conversations SET updated_at='u2';"
                 "ALTER TABLE ai_messages ADD COLUMN tone TEXT;"
                 "INSERT INTO ai_messages(id,conversation_id,role,seq,content,created_at,error,tone) "
                 "VALUES ('m9','c1','user',1,'x','t','failed','dry');");

  const CommandError cancelled = backup::backup_task_cancelled();
  EXPECT_EQ(error_of([&] { merge_restored_conversations(live.connection, candidate, [&] { throw cancelled; }); }),
            cancelled);
  // This test opens no transaction and rolls nothing back, so "u1" in place of the candidate's
  // "u2" shows that the first checkpoint comes before the conversation's update takes hold.
  EXPECT_EQ(dump(live.connection, kConversations), std::vector<std::string>{"c1|u1"});

  // The checkpoint may be left empty; the merge then runs on to the insert of m9 and fails there.
  const CommandError missing = error_of([&] { merge_restored_conversations(live.connection, candidate, {}); });
  EXPECT_EQ(missing.code, "db/error");
  // Only the column's name is looked for, since the words around it are the database's.
  EXPECT_NE(missing.message.find("tone"), std::string::npos) << missing.message;
}

TEST(RestoredMessageUpdate, AnswersTheRowsItChanged) {
  TempDir dir;
  db::OpenedDatabase live = db::open_database(dir.path() / "live");
  live.connection.exec("INSERT INTO ai_messages(id,conversation_id,role,seq,content,created_at,error) "
                       "VALUES ('m1','c1','user',1,'hello','t1','boom');");
  EXPECT_EQ(update_restored_message(live.connection, {std::string("m1"), std::string("[]"), std::int64_t{4}}), 1u);
  // An unknown id is no error at this level: the answer is 0 and no row is inserted, as the dump
  // below confirms. The merge is what turns a missing message into an error.
  EXPECT_EQ(update_restored_message(live.connection, {std::string("m2"), std::string("[]"), std::int64_t{5}}), 0u);
  // Parts and seq are the given ones, 'boom' is cleared and the content stays.
  EXPECT_EQ(dump(live.connection, kMessages), std::vector<std::string>{"m1|c1|user|4|hello|t1|null|[]|null"});
}

}  // namespace
}  // namespace qm::restore
