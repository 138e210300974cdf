// The JPEG encoder of the covers code, over the libjpeg interface of libjpeg-turbo: 8-bit RGB rows in,
// a baseline JFIF file out, written into a byte vector that starts with room for 64 KiB and doubles as
// needed. A pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::covers {

// `rgb` holds width × height × 3 bytes, row after row. Nothing on an encoder failure or empty dimensions.
std::optional<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                     std::uint32_t height, int quality,
                                                     std::size_t initial_capacity);

}  // namespace qm::covers
