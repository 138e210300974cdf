// Page cursor tokens: the opaque continuation texts of the paged reads. A token is the URL-safe Base64
// form, without padding, of the compact JSON text of a cursor record; decoding is strict (no padding, no
// other alphabet, no non-zero leftover bits) and a token above 8192 bytes is refused before decoding.
// The cursor records themselves and what a page does with a refused token live with each page.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::json {

inline constexpr std::size_t kMaxCursorTokenBytes = 8192;

// The token of a cursor's JSON text.
std::string encode_cursor_token(std::string json_text);

// True for a token the pages refuse before decoding (longer than kMaxCursorTokenBytes).
bool cursor_token_too_large(std::string_view token);

// The JSON text inside a token (to be decoded as the cursor record with the whole-input rule), or
// nullopt when the token is not strict URL-safe Base64 without padding. Does not check the size.
std::optional<std::string> decode_cursor_token(std::string_view token);

}  // namespace qm::json
