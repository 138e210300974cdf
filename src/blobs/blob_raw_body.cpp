/*
 * Turns a raw-body command's headers and body into a key and owned bytes, or throws an error that
 * names the command.
 */
#include "blobs/blob_raw_body.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/command_error.h"
#include "json/command_args.h"

namespace qm::blobs {

namespace {

bool is_visible_ascii(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // DEL (0x7F) and the bytes of non-ASCII UTF-8 text (0x80 and up) fail the upper bound.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> visible_ascii_header(RequestHeaders headers, std::string_view name) {
  for (const auto& [n, value] : headers) {
    if (!ascii_iequals(n, name)) continue;
    // The first match decides: after a refused value, no later header of that name is tried.
    if (!is_visible_ascii(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string blob_key_from_headers(std::string_view command, RequestHeaders headers) {
  std::optional<std::string> key = visible_ascii_header(headers, kBlobKeyHeader);
  // A key with a refused byte is also reported as missing, while an empty one passes.
  if (!key) throw internal_error(fmt::format("{}: missing {} header", command, kBlobKeyHeader));
  return std::move(*key);
}

std::vector<std::uint8_t> blob_body_bytes(std::string_view command,
                                          std::variant<nlohmann::json, std::vector<std::uint8_t>> body) {
  if (auto* raw = std::get_if<std::vector<std::uint8_t>>(&body)) return std::move(*raw);
  return json::byte_body_from_json(command, std::get<nlohmann::json>(body));
}

}  // namespace qm::blobs
