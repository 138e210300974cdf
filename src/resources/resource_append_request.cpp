/*
 * Turns the headers and body of one append call into a checked chunk, throwing at the first part
 * that fails; the number parser itself never throws but answers an empty optional.
 */
#include "resources/resource_append_request.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "resources/resource_errors.h"
#include "resources/resource_files.h"

namespace qm::resources {

std::optional<std::uint64_t> parse_resource_offset(std::string_view text) {
  // std::from_chars accepts no leading "+", so one is dropped here; "++5" still fails at the digit
  // loop.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  // With only digits left, overflow is the one possible failure: 18446744073709551615 passes,
  // 18446744073709551616 does not.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;  // out of range
  return value;
}

ResourceChunk resource_chunk_from_request(blobs::RequestHeaders headers,
                                          std::variant<nlohmann::json, std::vector<std::uint8_t>> body) {
  std::optional<std::string> id = blobs::visible_ascii_header(headers, kResourceIdHeader);
  if (!id) throw resource_expired_or_released();
  const std::optional<std::string> offset_text = blobs::visible_ascii_header(headers, kResourceOffsetHeader);
  const std::optional<std::uint64_t> offset = offset_text ? parse_resource_offset(*offset_text) : std::nullopt;
  if (!offset) throw resource_invalid_target("Missing resource offset");
  // Null when the body holds JSON, so it is tested before the size; an empty binary body passes.
  auto* raw = std::get_if<std::vector<std::uint8_t>>(&body);
  if (raw == nullptr || raw->size() > kMaxChunkBytes) throw resource_invalid_target("Resource append requires a binary body");
  return ResourceChunk{std::move(*id), *offset, std::move(*raw)};
}

}  // namespace qm::resources
