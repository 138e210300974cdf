// The chat history against SQLite doing the same work by hand.
//   BM_ChatLoadAll: load_all_ai_messages over 1,000 conversations of 50 messages (about 300 bytes each)
//     against the same SELECT stepped to its end with every column read and nothing converted; counter
//     load_all_vs_raw_select.
//   BM_ChatReplace50: replace_ai_conversation of a new 50-message conversation against 50 plain INSERTs
//     of the same rows in one transaction; the rows are deleted (untimed) after each side, so both write
//     into the same table. Counter replace_vs_plain_inserts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assistant/ai_chat.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "core/transaction.h"
#include "db/database.h"
#include "db/query.h"
#include "raw_statement.h"

namespace {

using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr int kChatConversations = 1000;
constexpr int kChatMessagesPerConversation = 50;

// A message of about 300 bytes over all its columns.
qm::assistant::AiMessage chat_bench_message(int conversation, int index) {
  qm::assistant::AiMessage m;
  m.id = fmt::format("msg-{:05}-{:03}", conversation, index);
  m.conversation_id = fmt::format("conv-{:05}", conversation);
  m.role = index % 2 == 0 ? "user" : "assistant";
  m.seq = index;
  m.content = fmt::format("message {} of conversation {}: ", index, conversation);
  m.content.resize(200, 'c');
  m.created_at = fmt::format("2024-01-01T00:{:02}:{:02}.000Z", index / 60, index % 60);
  if (index % 2 == 1) m.parts_json = R"([{"type":"text","text":"a reply"}])";
  return m;
}

std::vector<qm::assistant::AiMessage> chat_bench_conversation(int conversation) {
  std::vector<qm::assistant::AiMessage> messages;
  for (int i = 0; i < kChatMessagesPerConversation; ++i) messages.push_back(chat_bench_message(conversation, i));
  return messages;
}

struct ChatBenchDb {
  std::filesystem::path dir;
  qm::db::OpenedDatabase db;
  explicit ChatBenchDb(std::string_view name) : dir(qm::bench::bench_dir(name)), db(qm::db::open_database(dir / "data")) {}
  ~ChatBenchDb() {
    db.connection = {};
    std::filesystem::remove_all(dir);
  }
};

void BM_ChatLoadAll(benchmark::State& state) {
  ChatBenchDb bench("chat-load");
  qm::sql::Connection& conn = bench.db.connection;
  for (int c = 0; c < kChatConversations; ++c) {
    const auto messages = chat_bench_conversation(c);
    qm::assistant::replace_ai_conversation(conn, messages.front().conversation_id, messages);
  }
  double load_seconds = 0, raw_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::vector<qm::assistant::AiMessage> all = qm::assistant::load_all_ai_messages(conn);
    const double s = seconds_since(t0);
    if (all.size() != static_cast<std::size_t>(kChatConversations * kChatMessagesPerConversation))
      state.SkipWithError("not every message was read");
    benchmark::DoNotOptimize(all.data());

    const auto t1 = Clock::now();
    qm::sql::Statement raw =
        qm::db::prepare_statement(conn, "SELECT * FROM ai_messages ORDER BY conversation_id, seq, created_at, id");
    benchmark::DoNotOptimize(qm::bench::step_raw(raw));
    raw_seconds += seconds_since(t1);
    load_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["load_all_vs_raw_select"] = load_seconds / raw_seconds;
}
BENCHMARK(BM_ChatLoadAll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ChatReplace50(benchmark::State& state) {
  ChatBenchDb bench("chat-replace");
  qm::sql::Connection& conn = bench.db.connection;
  // A table that already holds other conversations, as the page's would.
  for (int c = 0; c < 100; ++c) {
    const auto messages = chat_bench_conversation(c);
    qm::assistant::replace_ai_conversation(conn, messages.front().conversation_id, messages);
  }
  const auto messages = chat_bench_conversation(kChatConversations);
  const std::string& conversation = messages.front().conversation_id;
  const auto drop = [&] {
    qm::db::execute_cached(conn, "DELETE FROM ai_messages WHERE conversation_id = ?1", {conversation});
    qm::db::execute_cached(conn, "DELETE FROM ai_conversations WHERE id = ?1", {conversation});
  };
  double replace_seconds = 0, insert_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qm::assistant::replace_ai_conversation(conn, conversation, messages);
    const double s = seconds_since(t0);
    drop();

    const auto t1 = Clock::now();
    qm::sql::in_deferred_transaction(conn, [&] {
      qm::sql::CachedStatement insert = qm::db::prepare_cached_statement(
          conn,
          "INSERT INTO ai_messages (id, conversation_id, role, seq, content, created_at, attachments_json, "
          "parts_json, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
      for (const auto& m : messages)
        qm::db::execute(*insert, {m.id, conversation, m.role, m.seq, m.content, m.created_at, m.attachments_json,
                                  m.parts_json, m.error});
    });
    insert_seconds += seconds_since(t1);
    drop();
    replace_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["replace_vs_plain_inserts"] = replace_seconds / insert_seconds;
}
BENCHMARK(BM_ChatReplace50)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
