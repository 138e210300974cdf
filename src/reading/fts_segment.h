// Segmentation of text for the annotation full-text index, and the matching full-text query builder.
//
// The index's unicode61 tokenizer splits only at separators, so a run of ideographs, kana or Hangul would
// reach it as one token. Both functions here rewrite such runs into overlapping two-character tokens
// (a lone character stays one token) and keep alphanumeric words whole; the segmenter is the body of the
// SQL function qm_fts_segment, the query builder makes the right-hand side of a MATCH on
// annotations_fts. Pure functions over valid UTF-8; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::reading {

// The class of one code point while segmenting; the first matching class decides.
enum class FtsCharClass {
  segmented,  // Hangul Jamo and syllables, kana, CJK ideographs (fixed ranges, tested first)
  word,       // any other alphanumeric code point: Alphabetic, or general category Nd, Nl or No
  separator,  // everything else: blanks, punctuation, symbols, the underscore, controls
};
FtsCharClass fts_char_class(char32_t c);

// The text as the index stores it: words unchanged, runs of segmented characters as their overlapping
// pairs (a run of one as that character), separators dropped, tokens joined by one blank. `text` must be
// valid UTF-8.
std::string fts_segment_value(std::string_view text);

// The full-text query for a search text, every token required: a word becomes the prefix term
// "word"*, a run of one character "X"*, any longer run the phrase of its pairs "AB BC". Double quotes
// inside a term are doubled. Nothing when the text holds no token. `text` must be valid UTF-8.
std::optional<std::string> segment_fts_text(std::string_view text);

}  // namespace qm::reading