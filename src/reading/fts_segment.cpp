#include "reading/fts_segment.h"

#include <unicode/uchar.h>

#include <array>

#include "core/utf8.h"

namespace qm::reading {
namespace {

// Fixed range comparisons, so the common CJK case never reaches the property tables.
bool is_segmented(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF)       // Hangul Jamo
         || (c >= 0x3040 && c <= 0x30FF)    // Hiragana and Katakana
         || (c >= 0x31F0 && c <= 0x31FF)    // Katakana Phonetic Extensions
         || (c >= 0x3400 && c <= 0x4DBF)    // CJK Unified Ideographs Extension A
         || (c >= 0x4E00 && c <= 0x9FFF)    // CJK Unified Ideographs
         || (c >= 0xAC00 && c <= 0xD7AF)    // Hangul Syllables
         || (c >= 0xF900 && c <= 0xFAFF)    // CJK Compatibility Ideographs
         || (c >= 0x20000 && c <= 0x2FA1F);  // plane 2 ideographs and the compatibility supplement
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_isUAlphabetic(cp) || (U_GET_GC_MASK(cp) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

constexpr std::array<bool, 128> kAsciiWord = [] {
  std::array<bool, 128> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  return table;
}();

// One pass over the code points. A word and a run are each a contiguous stretch of the input, so they
// are handed over as views: `on_word` gets a word, `on_run` a run of segmented characters. At most one of
// the two is being collected at any time; each class flushes the other the way the index expects.
template <class OnWord, class OnRun>
void walk_fts_text(std::string_view text, OnWord&& on_word, OnRun&& on_run) {
  enum class Collecting { nothing, word, run };
  Collecting collecting = Collecting::nothing;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (collecting == Collecting::word) on_word(text.substr(start, end - start));
    if (collecting == Collecting::run) on_run(text.substr(start, end - start));
    collecting = Collecting::nothing;
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const auto lead = static_cast<unsigned char>(text[pos]);
    FtsCharClass cls;
    if (lead < 0x80) {
      ++pos;
      cls = kAsciiWord[lead] ? FtsCharClass::word : FtsCharClass::separator;
    } else {
      cls = fts_char_class(decode_utf8_at(text, pos));
    }
    switch (cls) {
      case FtsCharClass::segmented:
        if (collecting != Collecting::run) {
          flush(here);
          collecting = Collecting::run;
          start = here;
        }
        break;
      case FtsCharClass::word:
        if (collecting != Collecting::word) {
          flush(here);
          collecting = Collecting::word;
          start = here;
        }
        break;
      case FtsCharClass::separator:
        flush(here);
        break;
    }
  }
  flush(text.size());
}

// The run tokens of a run: one character alone, else every overlapping pair of neighbours in order.
// Calls `emit` with each token (a view into `run`).
template <class Emit>
void for_each_run_token(std::string_view run, Emit&& emit) {
  std::size_t first = 0;
  std::size_t second = 0;
  decode_utf8_at(run, second);
  if (second >= run.size()) {
    emit(run);
    return;
  }
  std::size_t third = second;
  while (third < run.size()) {
    decode_utf8_at(run, third);
    emit(run.substr(first, third - first));
    first = second;
    second = third;
  }
}

void append_token(std::string& out, std::string_view token) {
  if (!out.empty()) out += ' ';
  out += token;
}

void append_doubling_quotes(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
}

}  // namespace

FtsCharClass fts_char_class(char32_t c) {
  if (c < 0x80) return kAsciiWord[c] ? FtsCharClass::word : FtsCharClass::separator;
  if (is_segmented(c)) return FtsCharClass::segmented;
  return is_alphanumeric(c) ? FtsCharClass::word : FtsCharClass::separator;
}

std::string fts_segment_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk_fts_text(
      text, [&](std::string_view word) { append_token(out, word); },
      [&](std::string_view run) { for_each_run_token(run, [&](std::string_view t) { append_token(out, t); }); });
  return out;
}

std::optional<std::string> segment_fts_text(std::string_view text) {
  std::string query;
  auto prefix_term = [&](std::string_view term) {
    if (!query.empty()) query += ' ';
    query += '"';
    append_doubling_quotes(query, term);
    query += "\"*";
  };
  walk_fts_text(text, prefix_term, [&](std::string_view run) {
    std::size_t end_of_first = 0;
    decode_utf8_at(run, end_of_first);
    if (end_of_first >= run.size()) {
      prefix_term(run);
      return;
    }
    std::string phrase;
    for_each_run_token(run, [&](std::string_view t) { append_token(phrase, t); });
    if (!query.empty()) query += ' ';
    query += '"';
    append_doubling_quotes(query, phrase);
    query += '"';
  });
  if (query.empty()) return std::nullopt;
  return query;
}

}  // namespace qm::reading