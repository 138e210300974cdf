// The identity work log: the web application's intermediate results of one identity consolidation, kept
// so that a long consolidation survives a reload or a restart. A numbered sequence of opaque JSON object
// pages plus an optional checkpoint object that stands for every page below base_index, all belonging to
// one consolidation revision. Every call rebuilds the consolidation snapshot in its own transaction and
// is refused once the revision moved ("memory/conflict" "Identity work or source set changed"). Scratch
// data of this device: no event is recorded and nothing is projected.
//
// Store functions on the connection of `Db`, with its lock held by the caller. The three commands open
// their own transaction (read deferred, append and compact immediate) after checking the request's form,
// and leave nothing behind on failure; the others run inside the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "json/record.h"

namespace qm::assistant {

// The most live pages, the greatest page index and page count (2^53 - 1), and the text limits.
inline constexpr std::int64_t kMaxLiveIdentityPages = 4096;
inline constexpr std::int64_t kMaxIdentityPageCount = 9007199254740991;
inline constexpr std::int64_t kMaxIdentityPageIndex = kMaxIdentityPageCount - 1;
inline constexpr std::size_t kMaxIdentityPageBytes = 48000;
inline constexpr std::size_t kMaxIdentityCheckpointBytes = 256000;

// The row of identity_consolidation_work.
struct IdentityWorkState {
  std::string revision;
  std::int64_t page_count = 0;
  std::int64_t base_index = 0;
  std::optional<std::string> checkpoint;
  friend bool operator==(const IdentityWorkState&, const IdentityWorkState&) = default;
};

// The answer of identity_work_read; checkpoint and json are the stored texts as JSON strings.
struct IdentityWorkPage {
  std::string revision;
  std::int64_t index = 0;
  std::int64_t page_count = 0;
  std::int64_t base_index = 0;
  std::optional<std::string> checkpoint;
  std::optional<std::string> json;
};

// The answer of identity_work_append and identity_work_compact.
struct IdentityWorkReceipt {
  std::string revision;
  std::int64_t page_count = 0;
  std::string status;  // "appended", "retained" or "compacted"
};
// The record's name on the wire side.
using IdentityWorkResult = IdentityWorkReceipt;

constexpr auto describe_record(json::RecordTag<IdentityWorkPage>) {
  using namespace qm::json;
  return record<IdentityWorkPage>("IdentityWorkPage", Unknown::ignore, member("revision", &IdentityWorkPage::revision),
                                  member("index", &IdentityWorkPage::index),
                                  member("pageCount", &IdentityWorkPage::page_count),
                                  member("baseIndex", &IdentityWorkPage::base_index),
                                  member("checkpoint", &IdentityWorkPage::checkpoint),
                                  member("json", &IdentityWorkPage::json));
}
constexpr auto describe_record(json::RecordTag<IdentityWorkReceipt>) {
  using namespace qm::json;
  return record<IdentityWorkReceipt>("IdentityWorkResult", Unknown::ignore,
                                     member("revision", &IdentityWorkReceipt::revision),
                                     member("pageCount", &IdentityWorkReceipt::page_count),
                                     member("status", &IdentityWorkReceipt::status));
}

// The log for `expected_revision` (empty when none is stored for it) with the page at `index`, when live.
IdentityWorkPage read_identity_work_page(sql::Connection& conn, std::string_view expected_revision,
                                         std::int64_t index);

// Appends the page at `index` (index 0 of a revision without a log starts a new log and discards the
// old one); the identical text at a stored index is "retained".
IdentityWorkReceipt append_identity_work_page(sql::Connection& conn, std::string_view expected_revision,
                                              std::int64_t index, std::string_view json);

// Folds every page into the checkpoint `json` at `expected_page_count`; the same checkpoint again is
// "retained".
IdentityWorkReceipt compact_identity_work(sql::Connection& conn, std::string_view expected_revision,
                                          std::int64_t expected_page_count, std::string_view json);

// The work row, absent without one.
std::optional<IdentityWorkState> read_identity_work_state(sql::Connection& conn);

// The state when present and of exactly this revision, else absent.
std::optional<IdentityWorkState> identity_work_state_for_revision(std::optional<IdentityWorkState> state,
                                                                  std::string_view expected_revision);

// Rebuilds the consolidation snapshot inside the caller's transaction; a revision other than
// `expected_revision` is "memory/conflict" "Identity work or source set changed".
void check_identity_work_source(sql::Connection& conn, std::string_view expected_revision);

}  // namespace qm::assistant
