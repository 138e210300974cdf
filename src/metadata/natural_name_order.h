// The order in which a reader expects page files: ASCII letters without regard to case, runs of ASCII
// digits by their numeric value (page2 before page10), everything else by code point. The comic archive
// reader sorts its page names with it. Pure functions on any text: bytes that are not UTF-8 read as
// U+FFFD and, where two such sequences meet, decide by their own bytes.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace qm::metadata {

// a compared with b.
std::strong_ordering natural_name_order(std::string_view a, std::string_view b);

// The value of the run of ASCII digits that starts at `pos`, saturating at 2^64 - 1 so an overlong run
// neither fails nor wraps, and the position after the run.
std::pair<std::uint64_t, std::size_t> digit_run_value(std::string_view text, std::size_t pos);

}  // namespace qm::metadata
