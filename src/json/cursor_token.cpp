/*
 * Wraps the base64url codec for cursor text; decoding checks neither the size nor whether the
 * bytes are JSON.
 */
#include "json/cursor_token.h"

#include "core/base64.h"

namespace qm::json {

std::string encode_cursor_token(std::string json_text) { return base64url_encode(as_bytes(json_text)); }

// Exactly 8192 bytes still passes; 8193 gives true.
bool cursor_token_too_large(std::string_view token) { return token.size() > kMaxCursorTokenBytes; }

std::optional<std::string> decode_cursor_token(std::string_view token) {
  auto bytes = base64url_decode(token);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace qm::json
