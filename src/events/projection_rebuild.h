// Projection rebuild and verification. A rebuild throws the projection state away, replays the whole log,
// clears the staleness flag and renews the capability change epoch (expiring every change-feed cursor),
// in one transaction. Verification answers whether the stored projection tables equal what a full
// replay gives, without changing anything: each table's rows are taken as a multiset of canonical
// texts, the log is replayed inside a transaction, the multisets are taken again and compared, and the
// transaction is rolled back. Both refuse to run while the log is still being backfilled.
//
// Both run on the connection of `Db` under its lock for their whole length (verification takes the lock
// itself); failures are thrown as CommandError and leave the database as it was.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "events/projection_replay.h"
#include "json/record.h"

namespace qm::events {

// One table that verification compares: the columns left out of the comparison and an optional row
// filter (an SQL condition of our own, never outside input).
struct VerifiedProjectionTable {
  std::string_view table;
  std::span<const std::string_view> excluded_columns;
  std::optional<std::string_view> row_filter;
};

namespace detail {
inline constexpr std::array<std::string_view, 3> kAiMessagesExcluded = {"parts_json", "error", "seq"};
inline constexpr std::array<std::string_view, 1> kAiConversationsExcluded = {"updated_at"};
}  // namespace detail

// `VERIFIED_PROJECTION_TABLES`: the 19 projection tables in the order drift is reported. Message parts,
// failed messages and the bookkeeping columns that commands rewrite outside the log are not compared.
inline constexpr std::array<VerifiedProjectionTable, 19> kVerifiedProjectionTables = {{
    {"onboarding_receipts", {}, std::nullopt},
    {"context_bundles", {}, std::nullopt},
    {"context_bundle_items", {}, std::nullopt},
    {"user_profile", {}, std::nullopt},
    {"entities", {}, std::nullopt},
    {"entity_aliases", {}, std::nullopt},
    {"entity_redirects", {}, std::nullopt},
    {"annotations", {}, std::nullopt},
    {"books", {}, std::nullopt},
    {"collections", {}, std::nullopt},
    {"ai_messages", detail::kAiMessagesExcluded, "error IS NULL"},
    {"ai_conversations", detail::kAiConversationsExcluded, std::nullopt},
    {"memories", {}, std::nullopt},
    {"reading_time_totals", {}, std::nullopt},
    {"reading_time_daily", {}, std::nullopt},
    {"reading_time_hourly", {}, std::nullopt},
    {"synced_preferences", {}, std::nullopt},
    {"book_aliases", {}, std::nullopt},
    {"chapter_digests", {}, std::nullopt},
}};

// A table's rows as canonical texts with their multiplicities.
using RowMultiset = std::map<std::string, std::uint64_t>;

// The difference found in one table.
struct ProjectionDrift {
  std::string table;
  std::uint64_t only_live = 0;      // rows stored but not reproduced by the replay, with multiplicity
  std::uint64_t only_replayed = 0;  // rows the replay gives that are not stored, with multiplicity
  std::vector<std::string> samples;  // up to two "only-live: …", then up to two "only-replayed: …"
  friend bool operator==(const ProjectionDrift&, const ProjectionDrift&) = default;
};

constexpr auto describe_record(json::RecordTag<ProjectionDrift>) {
  using namespace qm::json;
  return record<ProjectionDrift>("ProjectionDrift", Unknown::ignore,
                                 member("table", &ProjectionDrift::table),
                                 member("onlyLive", &ProjectionDrift::only_live),
                                 member("onlyReplayed", &ProjectionDrift::only_replayed),
                                 member("samples", &ProjectionDrift::samples));
}

struct ProjectionVerification {
  bool consistent = true;  // exactly when drift is empty
  std::uint64_t events_replayed = 0;
  std::vector<ProjectionDrift> drift;  // in the order of kVerifiedProjectionTables
  friend bool operator==(const ProjectionVerification&, const ProjectionVerification&) = default;
};

constexpr auto describe_record(json::RecordTag<ProjectionVerification>) {
  using namespace qm::json;
  return record<ProjectionVerification>("ProjectionVerification", Unknown::ignore,
                                        member("consistent", &ProjectionVerification::consistent),
                                        member("eventsReplayed", &ProjectionVerification::events_replayed),
                                        member("drift", &ProjectionVerification::drift));
}

// The refusal of both while the log is incomplete: "sync/log-incomplete".
CommandError log_incomplete_error();

// `rebuild_projections_tx`: the full replay, the flag cleared and the epoch renewed, committed.
ProjectionRebuildReport rebuild_projections_tx(sql::Connection& conn);

// `digest_projection_table`: the canonical text of each row of the table (compact JSON object of the
// compared columns, keys in ascending byte order; NULL and non-finite reals as null, invalid UTF-8
// replaced, a BLOB as "<blob N bytes>") with its count.
RowMultiset digest_projection_table(sql::Connection& conn, const VerifiedProjectionTable& entry);

// The drift of one table between its live and replayed multisets; absent when they are equal.
std::optional<ProjectionDrift> compare_projection_rows(std::string_view table, const RowMultiset& live,
                                                       const RowMultiset& replayed);

// `verify_projections_against_log`: runs on the connection of the `Db` lock its caller holds for the
// whole comparison, and always rolls the replay back.
ProjectionVerification verify_projections_against_log(sql::Connection& conn);

}  // namespace qm::events
