// The request of `resource_append`: the resource id and the offset in request headers, the chunk as the
// raw body. Checked by the command wrapper, in this order, before any blocking work starts. Pure
// functions; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "blobs/blob_raw_body.h"

namespace qm::resources {

inline constexpr std::string_view kResourceIdHeader = "x-resource-id";
inline constexpr std::string_view kResourceOffsetHeader = "x-resource-offset";

struct ResourceChunk {
  std::string id;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// A decimal unsigned 64-bit number: digits only after one optional "+", at least one digit, no overflow.
std::optional<std::uint64_t> parse_resource_offset(std::string_view text);

// 1. "x-resource-id", present and visible ASCII (an empty value is an id), else "fs/not-found" "Resource
//    expired or released"; 2. "x-resource-offset", present, visible ASCII and parse_resource_offset, else
//    "ui/invalid-target" "Missing resource offset"; 3. a raw body (never a JSON value) of at most 1 MiB,
//    else "ui/invalid-target" "Resource append requires a binary body".
ResourceChunk resource_chunk_from_request(blobs::RequestHeaders headers,
                                          std::variant<nlohmann::json, std::vector<std::uint8_t>> body);

}  // namespace qm::resources
