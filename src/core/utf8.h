// UTF-8 and Unicode text helpers that do not need ICU: validation, UTF-16 length, the White_Space set.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Byte offset of the first ill-formed sequence, or nullopt for valid input.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

// Number of UTF-16 code units the (valid UTF-8) text takes: the length a web page sees.
std::size_t utf16_length(std::string_view s);
// A bounded text of the plugin and job records: not empty, at most `max_units` UTF-16 code units, and
// no control character (U+0000 to U+001F, U+007F to U+009F); text that is not UTF-8 is not bounded.
bool is_bounded_text(std::string_view s, std::size_t max_units);

// At most `max_units` UTF-16 code units (valid UTF-8 input). Each UTF-8 byte is at most one unit, so a
// text of at most `max_units` bytes is not counted.
bool utf16_within(std::string_view s, std::size_t max_units);

// A text with something besides White_Space, at most `max_units` UTF-16 code units long (valid UTF-8
// input): the rule of the ids and texts that the assistant's decisions carry.
bool is_nonblank_within(std::string_view s, std::size_t max_units);

// The Unicode White_Space property (25 code points).
bool is_unicode_white_space(char32_t c);

// The one UTF-8 decoder: the scalar value at `pos`, `pos` moved past it. Any text is read, valid or not:
// an ill-formed sequence reads as U+FFFD and `pos` moves past its maximal ill-formed subpart (at least
// one byte), never past the end; at or past the end it answers U+FFFD and leaves `pos` as it is.
// Precondition, for a meaningful walk: `pos` is on a character boundary within `s` (0, or where the last
// call left it). Nothing breaks when it is not: a `pos` inside a sequence reads each continuation byte as
// an ill-formed one (one U+FFFD each), and a `pos` past the end is answered as above; a caller that walks
// backwards finds a boundary first (at most three continuation bytes back).
char32_t decode_utf8_at(std::string_view s, std::size_t& pos);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal ill-formed
// subpart (the Unicode standard's substitution practice): what decode_utf8_at reads.
std::string utf8_lossy(std::string_view bytes);

// The text with leading and trailing White_Space removed; an ill-formed byte is no White_Space and stays.
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace qm
