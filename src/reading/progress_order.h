// The order of reading-progress values: which of two recorded reading positions lies further in a book.
//
// A progress value is any JSON value (in practice an object with a location fraction or percentage, an
// EPUB CFI locator and a chapter href); only the furthest one is kept, and that decision is made inside
// SQL by qm_progress_compare, whose body is `compare_reading_progress`. The order looks at the fraction,
// then at the parsed CFI path, then at the locator and chapter texts. Pure functions; safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::reading {

// One step of a CFI path: the child index and the character offset (0 when the step has no ':').
struct CfiStep {
  std::uint64_t index = 0;
  std::uint64_t offset = 0;
  friend auto operator<=>(const CfiStep&, const CfiStep&) = default;
};
// One part per step of indirection ('!' in the text), each the list of its steps.
using CfiPart = std::vector<CfiStep>;
using CfiPath = std::vector<CfiPart>;

// The path of "epubcfi(...)": assertions ([...]) and '^' escapes dropped, a range reduced to its parent
// followed by its start. Nothing when the text is not a CFI of that form (also for temporal '~' and
// spatial '@' offsets, signs other than a leading '+', and numbers beyond 64 bits).
std::optional<CfiPath> parse_cfi_path(std::string_view text);

// The member `key` of a progress value when it holds a number; nothing for another value, a missing
// member or a value that is not an object.
std::optional<double> progress_number(const nlohmann::json& value, std::string_view key);

// How far through the book, from 0 to 1: currentLocation / totalLocations when both are usable numbers,
// else progressPercent / 100, else 0.
double progress_fraction(const nlohmann::json& value);

// The first string among `locator`, `cfi`, `chapterHref`, `href`; empty when none is. The view points
// into `value`.
std::string_view progress_locator(const nlohmann::json& value);

// Greater means further: by fraction (IEEE 754 total order), then by CFI path (having one beats having
// none), then by locator text, then by chapter text (both in UTF-16 code-unit order).
std::strong_ordering compare_progress(const nlohmann::json& a, const nlohmann::json& b);

// The same order as the signed result qm_progress_compare hands to SQL: 1, 0 or -1.
std::int8_t compare_reading_progress(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace qm::reading