// Image files as the book fixtures and the metadata benchmarks carry them: a JPEG or PNG of the given
// size in one colour, as bytes in a string (the form the zip and file writers of the tests take). The
// JPEG comes from the covers code's own encoder, so the benchmarks need nothing of the tests' encoders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "covers/jpeg_encoder.h"
#include "support/test_images.h"

namespace qm::testing_support {

inline std::string jpeg_file(std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 128);
  const auto bytes = covers::encode_jpeg(rgb, width, height, 85, 65'536);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

inline std::string png_file(std::uint32_t width, std::uint32_t height) {
  const auto bytes = covers::testing::encode_png(covers::testing::solid_image(width, height, {40, 120, 200, 255}));
  return {bytes.begin(), bytes.end()};
}

}  // namespace qm::testing_support
