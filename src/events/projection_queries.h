// The shared single-row queries that the projector and the replays of the log run over the library
// tables. Each is one fixed statement with bound parameters, run in the single-row query frame
// (storage/query.h): a missing row is an absent answer, every failure the mapped database error.
// They run on the caller's connection, under its `Db` lock; none opens a transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::events {

// "SELECT keep_id FROM book_aliases WHERE merged_id = ?1": the book a merged id now stands for, whether
// or not that book still exists.
std::optional<std::string> query_book_alias_target(sql::Connection& conn, std::string_view merged_id);

}  // namespace qm::events
