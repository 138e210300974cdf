// The memory page query: the active memories of one or more scopes, optionally narrowed by a text query,
// strongest first (pinned, then most important, then most recently updated, then by id), read page by page
// by offset. Every page carries the revision "mpg2:" + a SHA-256 digest of the whole result set (the sorted
// scopes, the trimmed query and every matching memory's JSON), and a page after the first must present the
// first page's revision, so that a result set that changed between two pages answers a conflict and the
// reader starts again. One call scans at most 10,000 rows and 8 MiB of record JSON and answers at most 100
// items and 1 MiB of record JSON; the digest is fed while the rows stream, so only the page is held.
//
// Store functions: they run on the caller's connection under its `Db` lock. query_memory_page only reads
// and opens no transaction; run_memory_page_transaction wraps it in a read transaction of its own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "assistant/memory_record.h"
#include "json/record.h"

namespace qm::assistant {

inline constexpr std::size_t kMemoryScanRowBudget = 10000;
inline constexpr std::size_t kMemoryScanByteBudget = 8388608;
inline constexpr std::size_t kMemoryPageByteBudget = 1048576;

struct MemoryPage {
  std::vector<Memory> items;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> next_offset;  // offset + items while that is below total
  std::uint64_t total = 0;                   // the matches of the whole result set
  std::string revision;                      // "mpg2:" + 64 lower-case hex digits
  friend bool operator==(const MemoryPage&, const MemoryPage&) = default;
};

constexpr auto describe_record(json::RecordTag<MemoryPage>) {
  using namespace qm::json;
  return record<MemoryPage>("MemoryPage", Unknown::ignore,
                            member("items", &MemoryPage::items),
                            member("offset", &MemoryPage::offset),
                            member("nextOffset", &MemoryPage::next_offset),
                            member("total", &MemoryPage::total),
                            member("revision", &MemoryPage::revision));
}

// The lower-case texts a memory's content is matched against: none for a query that is empty after
// trimming; else the whole lower-cased query, then each piece of it between trim and separator characters
// that is long enough (2 UTF-16 units with a CJK character in it, 4 without). Repeats stay.
std::vector<std::string> memory_query_terms(std::string_view trimmed_query);

// The page the query value asks for. The value is checked whole before any database access
// ("memory/invalid-query" "Invalid memory page query"); then the scan, whose budgets answer
// "memory/input-budget-exceeded" ("Memory scan exceeds its row budget", "… byte budget", or the row
// budget of read_memory_row_within_budget); then the revision check ("memory/conflict" "Memory results
// changed; restart pagination") and last an offset beyond the matches ("Invalid memory page query").
MemoryPage query_memory_page(sql::Connection& conn, const nlohmann::json& query);

// query_memory_page inside "BEGIN DEFERRED" … "COMMIT" ("ROLLBACK" after any failure).
MemoryPage run_memory_page_transaction(sql::Connection& conn, const nlohmann::json& query);

}  // namespace qm::assistant
