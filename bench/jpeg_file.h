// A JPEG file of the given size in one grey, made by the covers code's own encoder: the cover images the
// metadata benchmarks put into their books.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "covers/jpeg_encoder.h"

namespace qm::bench {

inline std::string jpeg_file(std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 128);
  const auto jpeg = covers::encode_jpeg(rgb, width, height, 85, 65'536);
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

}  // namespace qm::bench
