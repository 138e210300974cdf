// The source of an annotation: the exact place in one version of a book's content where it was made,
// carried as the payload member "range" of the event that creates the annotation. This header checks
// its structure and gives the text stored in annotations.range_json; whether the source still matches
// the library (the book and its content version) is checked separately when local events are recorded.
// Pure functions over values; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qm::reading {

// The message of every structural failure of a source ("annotations/invalid-input").
inline constexpr std::string_view kInvalidAnnotationSource = "Invalid annotation source range";

// Throws "annotations/invalid-input" kInvalidAnnotationSource.
[[noreturn]] void invalid_annotation_source();

// Nothing when the payload has no "range" member or it is null. Otherwise the range must be an object
// of exactly bookId (equal to `book_id`), contentVersion (at most 1024 bytes, not blank), cfi (8 to
// 32768 bytes, "epubcfi(" ... ")", equal to the payload's "anchor") and an optional textQuote object of
// exact (required, at most 48000 bytes, not blank), prefix and suffix (texts); the answer is the range
// as compact JSON with its keys sorted. Every breach throws "annotations/invalid-input"
// kInvalidAnnotationSource.
std::optional<std::string> parse_annotation_source(const nlohmann::json& payload, std::string_view book_id);

}  // namespace qm::reading