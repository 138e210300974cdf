// The clean-up that titles and author names taken from book files go through: `collapse_whitespace`
// turns any spacing into single spaces and reports an empty text as absent, `decode_html_entities`
// replaces the character references that MOBI header texts carry, `bound_metadata_text` keeps a text
// to a length a library can show. Pure functions on UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::metadata {

// Splits at every run of Unicode White_Space, drops the empty pieces and joins the rest with one U+0020;
// nothing when no piece remains. Other characters (U+200B, U+FEFF, U+0000) stay.
std::optional<std::string> collapse_whitespace(std::string_view text);

// Replaces "&name;" references from left to right: lt, gt, amp, quot, apos, #39, nbsp (a plain space) and
// numeric references ("#65", "#x41", "#X41", one optional "+" before the digits) that name a Unicode
// scalar value. Unknown names and bad numbers stay as written. An "&" whose first following ";" is more
// than 10 bytes away, or missing, ends decoding: the rest of the text is copied unchanged.
std::string decode_html_entities(std::string_view text);

// The most a title or an author text taken from a book file may hold, in bytes: a book may carry a
// title of any size, and the library shows, stores and sends it again with every reply.
inline constexpr std::size_t kMaxMetadataTextBytes = 65'536;

// The text cut to at most kMaxMetadataTextBytes at a character boundary, with any white space the cut
// leaves at its end dropped; a text within the bound, and an absent one, come back as they are.
std::optional<std::string> bound_metadata_text(std::optional<std::string> text);

}  // namespace qm::metadata
