/*
 * Answers one conversation's summary together with a status and a revision. The target is decoded
 * and checked without the database, then one deferred transaction reads the book, the
 * conversation's cleared_at and the stored map. The status chosen from these is hashed with the
 * target and the summary into the revision, so a change in any of them gives a different revision.
 */
#include "assistant/conversation_insights.h"

#include <nlohmann/json.hpp>

#include <tuple>

#include "assistant/profile_migration.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "db/query.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/value.h"
#include "library/library_queries.h"

namespace qm::assistant {

namespace {

constexpr std::size_t kMaxInsightsTargetIdUnits = 256;
constexpr std::string_view kGlobalConversationId = "__global__";

CommandError invalid_insights_target() { return CommandError::ui_invalid_target("Invalid conversation insights target"); }

// A prefix test only: "thread-" with nothing after it also counts as a global id.
bool is_global_conversation_id(std::string_view id) { return id == kGlobalConversationId || id.starts_with("thread-"); }

InsightsTarget decode_insights_target(const nlohmann::json& value) {
  // Scalars and null are refused before the decoder runs, with the same error as a failed decode.
  if (!value.is_object() && !value.is_array()) throw invalid_insights_target();
  InsightsTarget target;
  try {
    target = json::decode_value<InsightsTarget>(value);
  } catch (const json::DecodeError&) {
    throw invalid_insights_target();
  }
  const bool valid_kind = target.kind == "book" || target.kind == "global";
  const bool valid_id = is_nonblank_within(target.id, kMaxInsightsTargetIdUnits) &&
                        target.id.find('\0') == std::string::npos;
  // Kind and id must agree in both directions. Kind "global" with "thread-7" compares true with
  // true and passes; kind "book" with "thread-7" compares false with true and is refused.
  if (!valid_kind || !valid_id || (target.kind == "global") != is_global_conversation_id(target.id))
    throw invalid_insights_target();
  return target;
}

}  // namespace

std::string conversation_insights_revision(const InsightsTarget& target, std::string_view status,
                                           const std::optional<std::string>& summary) {
  // The tuple encodes as a JSON array, so the order of its elements is part of the revision. A
  // book "b1" without a summary hashes ["conversation-insights",1,"book","b1","absent",null].
  const std::tuple<std::string_view, int, std::string_view, std::string_view, std::string_view,
                   const std::optional<std::string>&>
      input{"conversation-insights", 1, target.kind, target.id, status, summary};
  return "cins1:" + sha256_hex(json::encode_json_text(input));
}

std::map<std::string, std::string, std::less<>> decode_insights_map(std::string_view value_json) {
  const CommandError invalid = CommandError::db("Invalid stored conversation insights map");
  nlohmann::json value;
  try {
    value = json::parse_json(value_json);
  } catch (const json::DecodeError&) {
    throw invalid;
  }
  if (!value.is_object()) throw invalid;
  std::map<std::string, std::string, std::less<>> map;
  for (auto& [key, summary] : value.items()) {
    // One entry that is not a string fails the whole map, even when the caller wants another key.
    if (!summary.is_string()) throw invalid;
    map.emplace(key, std::move(summary.get_ref<std::string&>()));
  }
  return map;
}

// The outer optional tells whether the row exists, the inner one whether cleared_at is set. A row
// with NULL there gives an engaged outer and an empty inner value, which the snapshot reads as not
// cleared.
std::optional<std::optional<std::string>> query_conversation_cleared_at(sql::Connection& conn,
                                                                        std::string_view conversation_id) {
  auto st = db::prepare_statement(conn, "SELECT cleared_at FROM ai_conversations WHERE id=?1");
  return db::query_row_optional(st, {conversation_id}, [](const db::Row& r) { return r.optional_text(0); });
}

std::optional<std::string> query_agent_insights_json(sql::Connection& conn, std::string_view key) {
  auto st = db::prepare_statement(conn, "SELECT value_json FROM app_kv WHERE key=?1");
  return db::query_row_optional(st, {key}, [](const db::Row& r) { return r.text(0); });
}

ConversationInsights snapshot_conversation_insights(sql::Connection& conn, const nlohmann::json& target_value) {
  InsightsTarget target = decode_insights_target(target_value);
  // All reads share one transaction, so the summary and the cleared_at that decides whether it may
  // be used come from the same database state.
  return sql::in_deferred_transaction(conn, [&] {
    check_profile_migration(conn);
    if (target.kind == "book" && !library::query_book_exists_for_insights(conn, target.id))
      throw CommandError::reader_book_not_found("Conversation book no longer exists");
    // Read for both kinds, but a missing row means different things: a global target is refused,
    // while a book goes on and can end as "absent" or "unavailable".
    const auto cleared_at = query_conversation_cleared_at(conn, target.id);
    if (target.kind == "global" && !cleared_at) throw invalid_insights_target();

    const auto stored = query_agent_insights_json(conn, kAgentInsightsKey);
    const auto map = stored ? decode_insights_map(*stored) : std::map<std::string, std::string, std::less<>>{};
    auto found = map.find(target.kind + ":" + target.id);
    // The summary of the one global conversation may still stand under the key of earlier versions.
    if (found == map.end() && target.id == kGlobalConversationId) found = map.find("global");

    ConversationInsights answer;
    // The missing summary is tested first, so a cleared conversation without one is "absent", not
    // "unavailable".
    if (found == map.end()) {
      answer.status = "absent";
    } else if (cleared_at && !*cleared_at) {
      const std::string& summary = found->second;
      // Bounds apply only to a summary about to be answered: an oversized one of a cleared
      // conversation gives "unavailable" and no error. Exactly 1048576 bytes still passes.
      if (summary.size() > kInsightSummaryByteLimit || summary.find('\0') != std::string::npos)
        throw CommandError::memory_invalid_input("Stored conversation summary exceeds artifact bounds");
      answer.status = "present";
      answer.summary = summary;
    } else {
      answer.status = "unavailable";
    }
    // Must come before the move below, which empties the target being hashed.
    answer.revision = conversation_insights_revision(target, answer.status, answer.summary);
    answer.target = std::move(target);
    return answer;
  });
}

}  // namespace qm::assistant
