// Text columns of a stepped statement's current row read in place: the query frame's text conversion
// (its type and UTF-8 failures, in the frame's texts) without the copy, for texts that are written out
// or parsed and then dropped. A view is valid until the statement steps, resets or reads that column
// in another class. Same threading as Row.
#pragma once

#include <optional>
#include <string_view>

#include "db/query.h"

namespace qm::db {

// The TEXT value at a column position, as Row::text reads it.
std::string_view text_view(const Row& row, int column);
// Absent for NULL, otherwise as text_view.
std::optional<std::string_view> optional_text_view(const Row& row, int column);

}  // namespace qm::db