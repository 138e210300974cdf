// Conversation insights: the summary the assistant keeps of each conversation, all of them one JSON map
// from "<kind>:<id>" to summary text in app_kv under "quire-mark-agent-insights" (written by the web
// application, only read here). The snapshot answers one target's summary with a status that says whether
// it may be used ("present"; "unavailable" while its conversation stands cleared or, for a book, has no
// conversation row; "absent" without a summary) and the revision "cins1:" + SHA-256 over what it answers.
//
// Store function and queries: they run on the caller's connection under its `Db` lock. The snapshot opens
// and ends its own read transaction; the queries open none.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "json/record.h"

namespace qm::assistant {

inline constexpr std::string_view kAgentInsightsKey = "quire-mark-agent-insights";
// The longest summary (UTF-8 bytes) that is answered.
inline constexpr std::size_t kInsightSummaryByteLimit = 1048576;

// A conversation target: kind "book" with a book id (which also names the book's conversation), or kind
// "global" with "__global__" or a "thread-…" conversation id.
struct InsightsTarget {
  std::string kind;
  std::string id;
  friend bool operator==(const InsightsTarget&, const InsightsTarget&) = default;
};

constexpr auto describe_record(json::RecordTag<InsightsTarget>) {
  using namespace qm::json;
  return record<InsightsTarget>("InsightsTarget", Unknown::refuse,
                                member("kind", &InsightsTarget::kind),
                                member("id", &InsightsTarget::id));
}

struct ConversationInsights {
  InsightsTarget target;
  std::string status;                  // "absent", "present" or "unavailable"
  std::optional<std::string> summary;  // only when "present"
  std::string revision;                // "cins1:" + 64 lower-case hex digits
  friend bool operator==(const ConversationInsights&, const ConversationInsights&) = default;
};

constexpr auto describe_record(json::RecordTag<ConversationInsights>) {
  using namespace qm::json;
  return record<ConversationInsights>("ConversationInsights", Unknown::ignore,
                                      member("target", &ConversationInsights::target),
                                      member("status", &ConversationInsights::status),
                                      member("summary", &ConversationInsights::summary),
                                      member("revision", &ConversationInsights::revision));
}

// "cins1:" + SHA-256 of ["conversation-insights",1,kind,id,status,summary or null] in compact JSON.
std::string conversation_insights_revision(const InsightsTarget& target, std::string_view status,
                                           const std::optional<std::string>& summary);

// The stored map: a JSON object whose member values are all strings (a repeated key keeps its last
// value); anything else is "db/error" "Invalid stored conversation insights map".
std::map<std::string, std::string, std::less<>> decode_insights_map(std::string_view value_json);

// "SELECT cleared_at FROM ai_conversations WHERE id=?1": absent without a row, else the row's cleared_at.
std::optional<std::optional<std::string>> query_conversation_cleared_at(sql::Connection& conn,
                                                                        std::string_view conversation_id);
// "SELECT value_json FROM app_kv WHERE key=?1": absent without a row.
std::optional<std::string> query_agent_insights_json(sql::Connection& conn, std::string_view key);

// The target value is decoded (object or array form) and checked before any database access (kind,
// blank id, at most 256 UTF-16 units, no NUL, the id's class; "ui/invalid-target" "Invalid conversation
// insights target"). Then, in one read transaction: the profile migration gate, a book target's book
// ("reader/book-not-found" "Conversation book no longer exists"), a global target's conversation row
// (else the invalid target), the stored map ("db/error" "Invalid stored conversation insights map"), and
// a present summary's bounds ("memory/invalid-input" "Stored conversation summary exceeds artifact
// bounds").
ConversationInsights snapshot_conversation_insights(sql::Connection& conn, const nlohmann::json& target);

}  // namespace qm::assistant
