#include "covers/box_resampler.h"

#include <algorithm>
#include <vector>

namespace qm::covers {

namespace {

// The first input index of each output index, and one past the last at the end.
std::vector<std::uint32_t> block_starts(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> starts(static_cast<std::size_t>(to) + 1);
  for (std::uint32_t i = 0; i <= to; ++i)
    starts[i] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) * from / to);
  return starts;
}

}  // namespace

RgbaImage shrink_box(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint32_t> xs = block_starts(src.width, width);
  const std::vector<std::uint32_t> ys = block_starts(src.height, height);
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  // One output row at a time: the channel sums of its blocks, filled input row by input row. A block
  // holds at most 2^32 pixels of 255, so 64-bit sums cannot overflow.
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(width) * 4);
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t y = ys[oy]; y < ys[oy + 1]; ++y) {
      const std::uint8_t* row = src.pixels.data() + static_cast<std::size_t>(y) * src.stride();
      std::uint64_t* sum = sums.data();
      for (std::uint32_t ox = 0; ox < width; ++ox, sum += 4) {
        std::uint64_t r = 0, g = 0, b = 0, a = 0;
        for (const std::uint8_t* p = row + static_cast<std::size_t>(xs[ox]) * 4,
                                *end = row + static_cast<std::size_t>(xs[ox + 1]) * 4;
             p < end; p += 4) {
          r += p[0];
          g += p[1];
          b += p[2];
          a += p[3];
        }
        sum[0] += r;
        sum[1] += g;
        sum[2] += b;
        sum[3] += a;
      }
    }
    const std::uint64_t rows = ys[oy + 1] - ys[oy];
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(oy) * out.stride();
    for (std::uint32_t ox = 0; ox < width; ++ox) {
      const std::uint64_t count = rows * (xs[ox + 1] - xs[ox]);
      for (int c = 0; c < 4; ++c) {
        const std::size_t i = static_cast<std::size_t>(ox) * 4 + c;
        dst[i] = static_cast<std::uint8_t>((sums[i] + count / 2) / count);
      }
    }
  }
  return out;
}

}  // namespace qm::covers
