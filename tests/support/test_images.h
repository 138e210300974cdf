// Image files as the book fixtures carry them, made by the covers tests' encoders: a JPEG or PNG of the
// given size in one colour, as bytes in a string (the form the zip and file writers of the tests take).
#pragma once

#include <cstdint>
#include <string>

#include "covers/test_images.h"

namespace qm::testing_support {

inline std::string jpeg_file(std::uint32_t width, std::uint32_t height) {
  const auto bytes = covers::testing::encode_test_jpeg(covers::testing::solid_image(width, height, {200, 120, 40, 255}));
  return {bytes.begin(), bytes.end()};
}

inline std::string png_file(std::uint32_t width, std::uint32_t height) {
  const auto bytes = covers::testing::encode_png(covers::testing::solid_image(width, height, {40, 120, 200, 255}));
  return {bytes.begin(), bytes.end()};
}

}  // namespace qm::testing_support
