// Side: which of the two databases of a restore a value comes from, the staged backup ("source") or the
// live library ("target"). Requests name it, review pages and program candidates report it.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/record.h"

namespace qm::restore {

enum class Side : std::uint8_t { source, target };

constexpr auto describe_enum(json::EnumTag<Side>) { return json::enum_names<Side>({"source", "target"}); }

constexpr std::string_view side_name(Side side) { return side == Side::source ? "source" : "target"; }

}  // namespace qm::restore
