// The nineteen derived tables that the restore facts carry, with the columns they leave out and their row
// filter, in the order the facts' delete pass visits them (the upsert pass takes them in reverse, so that
// referenced rows come before the rows that refer to them). The writer of the facts and their projector
// read this one list; a table outside it is never written from a fact. Column names and keys are learned
// from the connection at hand, never from the fact.
// Constant data and pure lookups; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"

namespace qm::restore {

struct DerivedTable {
  std::string_view table;
  std::span<const std::string_view> left_out;  // columns a fact never names
  std::optional<std::string_view> row_filter;  // an SQL condition of our own
};

namespace detail {
inline constexpr std::array<std::string_view, 3> kMessageColumnsLeftOut = {"parts_json", "error", "seq"};
inline constexpr std::array<std::string_view, 1> kConversationColumnsLeftOut = {"updated_at"};
}  // namespace detail

inline constexpr std::array<DerivedTable, 19> kDerivedTables = {{
    {"onboarding_receipts", {}, std::nullopt},
    {"context_bundle_items", {}, std::nullopt},
    {"context_bundles", {}, std::nullopt},
    {"entity_aliases", {}, std::nullopt},
    {"entity_redirects", {}, std::nullopt},
    {"entities", {}, std::nullopt},
    {"user_profile", {}, std::nullopt},
    {"annotations", {}, std::nullopt},
    {"books", {}, std::nullopt},
    {"collections", {}, std::nullopt},
    {"ai_messages", detail::kMessageColumnsLeftOut, "error IS NULL"},
    {"ai_conversations", detail::kConversationColumnsLeftOut, std::nullopt},
    {"memories", {}, std::nullopt},
    {"reading_time_totals", {}, std::nullopt},
    {"reading_time_daily", {}, std::nullopt},
    {"reading_time_hourly", {}, std::nullopt},
    {"synced_preferences", {}, std::nullopt},
    {"book_aliases", {}, std::nullopt},
    {"chapter_digests", {}, std::nullopt},
}};

// The entry of the table named exactly `table` (bytes and letter case), or null.
const DerivedTable* find_derived_table(std::string_view table);

// The table's column names on `conn` without the left-out ones: in table order, or with `keys_only` the
// primary-key columns in key order. "PRAGMA table_info" through the statement cache; a table that does
// not exist gives no columns.
std::vector<std::string> derived_table_columns(sql::Connection& conn, const DerivedTable& derived, bool keys_only);

}  // namespace qm::restore
