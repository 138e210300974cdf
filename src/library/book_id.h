// The rule every book id handed in by the web application must meet: not empty after trimming Unicode
// white space, and at most 256 UTF-16 code units long (a character outside the Basic Multilingual Plane
// counts 2). The untrimmed text is measured and used. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm::library {

inline constexpr std::size_t kMaxBookIdUnits = 256;

// Text that is not UTF-8 never meets the rule.
bool is_valid_book_id(std::string_view id);

}  // namespace qm::library
