// The reads of published context bundles: one stored bundle by kind, scope and version, re-validated in
// full before it is handed out, and the versions of one kind and scope, newest first, paged by offset
// under a revision of the whole list ("cbhist1:" + SHA-256) that detects a publication between pages.
// Both answers are generic JSON values whose objects list their members in ascending key order.
//
// Store functions on the connection of `Db`, with its lock held by the caller; each runs in one deferred
// transaction of its own, writes nothing, and rolls back on every failure.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/context_bundle.h"
#include "core/sqlite.h"
#include "json/record.h"

namespace qm::assistant {

struct ReadQuery {
  std::string kind;
  Scope scope;
  std::string version;
};

struct HistoryQuery {
  std::string kind;
  Scope scope;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> expected_revision;
};

constexpr auto describe_record(json::RecordTag<ReadQuery>) {
  using namespace qm::json;
  return record<ReadQuery>("ReadQuery", Unknown::refuse, member("kind", &ReadQuery::kind),
                           member("scope", &ReadQuery::scope), member("version", &ReadQuery::version));
}
constexpr auto describe_record(json::RecordTag<HistoryQuery>) {
  using namespace qm::json;
  return record<HistoryQuery>("HistoryQuery", Unknown::refuse, member("kind", &HistoryQuery::kind),
                              member("scope", &HistoryQuery::scope), member("offset", &HistoryQuery::offset),
                              member("limit", &HistoryQuery::limit),
                              member("expectedRevision", &HistoryQuery::expected_revision));
}

// "cb1:" and 64 characters 0-9 or a-f.
bool is_context_bundle_version(std::string_view text);

// "memory/conflict" "Context history is awaiting projection replay" while the projections are stale.
void ensure_context_history_replayed(sql::Connection& conn);

// content_json of the bundle of the query's version, kind and scope, or absent.
std::optional<std::string> query_stored_context_bundle(sql::Connection& conn, const ReadQuery& query);

// {"content", "version"} of the stored bundle, or absent. A malformed query is "memory/invalid-query"
// "Invalid context bundle query"; a stored bundle that no longer validates, belongs elsewhere or whose
// item rows differ from its items is "db/error" "Invalid stored context bundle".
std::optional<nlohmann::json> read_context_bundle(sql::Connection& conn, const nlohmann::json& query);

// {"items", "nextOffset", "offset", "revision", "selector", "total"}: one page of the versions of the
// query's kind and scope. A changed list under the expected revision is "memory/conflict" "Context
// history changed; restart pagination".
nlohmann::json read_context_bundle_history(sql::Connection& conn, const nlohmann::json& query);

}  // namespace qm::assistant
