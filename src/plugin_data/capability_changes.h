// The capability change feed's readers: a consumer (an owner text, "plugin:" followed by the plugin id
// for a plugin) opens a cursor after the current end of the journal that the schema's triggers fill,
// then reads page after page of the changes its selector names, each read issuing a new cursor. A cursor
// the feed can no longer serve (pruned, of an old epoch, trimmed past) says so, and the consumer captures
// a new baseline. Nothing here writes change rows.
//
// Every function takes the open connection; the caller holds the `Db` lock. Open and read run in a
// "BEGIN IMMEDIATE" transaction of their own (rolled back on every failure, so a failed read leaves no
// cursor behind); the other functions run inside whatever transaction the caller holds. Failures are
// thrown as CommandError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "plugin_data/capability_change_records.h"

namespace qm::plugin_data {

inline constexpr std::size_t kMaxChangeOwnerBytes = 512;
inline constexpr std::size_t kMaxProjectionKeyBytes = 32768;
inline constexpr std::size_t kMaxSelectorListEntries = 256;
inline constexpr std::size_t kMaxSelectorEntryBytes = 512;
inline constexpr std::size_t kMaxChangeBookIdBytes = 1024;
inline constexpr std::size_t kMaxChangePluginIdBytes = 128;
inline constexpr std::size_t kChangeCursorTokenBytes = 48;
inline constexpr std::uint64_t kMaxChangePageLimit = 100;

// Checks the owner's length and the selector's rules (changes/invalid-query "Invalid change selector")
// and answers its canonical text: compact JSON in declaration order with both lists sorted by bytes and
// freed of repeats, so selectors that differ only in list order or repeats share one text. No database.
std::string canonical_change_selector(std::size_t owner_length, const ChangeSelector& selector);

// The feed's current epoch, creating the state row when it is missing.
std::string current_capability_epoch(sql::Connection& conn);

// Stores a new cursor at `seq` and cuts the owner's cursors to the newest 256 (the new one among them);
// answers its token. Inside the caller's transaction.
std::string insert_capability_cursor(sql::Connection& conn, std::string_view owner, std::string_view selector_text,
                                     std::int64_t seq, std::string_view epoch);

// A cursor after every change that exists now: what happened before belongs to the consumer's baseline.
std::string open_capability_cursor(sql::Connection& conn, std::string_view owner, const ChangeSelector& selector);

// The changes after `cursor` that the selector names, at most `limit` (1 to 100), with a new cursor: at
// the last delivered change when more are waiting, else at the last assigned position, so rows the selector
// does not match are passed over once and for all. The presented cursor stays as it was.
ChangePage read_change_feed(sql::Connection& conn, std::string_view owner, const ChangeSelector& selector,
                            std::string_view cursor, std::uint64_t limit);

}  // namespace qm::plugin_data
