// The inputs of the raw-body blob commands (`put_blob`, `blob_write_chunk_raw`): the blob key and MIME
// type carried in request headers, and the body, which is raw bytes or a JSON array of byte values.
// Read by the command wrappers before any blocking work starts. Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::blobs {

inline constexpr std::string_view kBlobKeyHeader = "x-blob-key";
inline constexpr std::string_view kBlobMimeHeader = "x-blob-mime";

using RequestHeaders = std::span<const std::pair<std::string, std::string>>;

// The value of the first header of that name (names compared without regard to ASCII case), only when
// every byte of it is a tab or visible ASCII (0x20 to 0x7E); nothing otherwise. An empty value is a value.
std::optional<std::string> visible_ascii_header(RequestHeaders headers, std::string_view name);

// The key header of a raw-body command, or "internal" "<command>: missing x-blob-key header".
std::string blob_key_from_headers(std::string_view command, RequestHeaders headers);

// The body's bytes: raw bytes as they are; a JSON array of integers 0 to 255 as those bytes; any other
// JSON value fails with "internal" "<command>: unsupported JSON body: <reader's text>".
std::vector<std::uint8_t> blob_body_bytes(std::string_view command,
                                          std::variant<nlohmann::json, std::vector<std::uint8_t>> body);

}  // namespace qm::blobs
