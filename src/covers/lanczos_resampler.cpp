#include "covers/lanczos_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "covers/box_resampler.h"

namespace qm::covers {

namespace {

// Four channels of one pixel in one register (GCC vector extension, SSE on x86-64).
typedef float Pixel4 __attribute__((vector_size(16)));

constexpr double kSupport = 3.0;

// For each output position along one axis: the first input position it reads and its weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` slots per output position, the unused ones zero
  std::size_t stride = 0;
};

Taps compute_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(1.0, scale);  // shrinking widens the kernel
  const double support = kSupport * filter_scale;
  Taps t;
  t.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(t.stride * out, 0.0f);
  std::vector<double> w(t.stride + 1);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::uint32_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::uint32_t>(std::min<double>(in, std::ceil(center + support)));
    std::uint32_t n = 0;
    double sum = 0;
    for (std::uint32_t j = lo; j < hi && n < t.stride; ++j, ++n) {
      w[n] = lanczos3((j + 0.5 - center) / filter_scale);
      sum += w[n];
    }
    t.first[i] = lo;
    t.count[i] = n;
    for (std::uint32_t k = 0; k < n; ++k)
      t.weights[i * t.stride + k] = static_cast<float>(sum != 0 ? w[k] / sum : (k == 0 ? 1.0 : 0.0));
  }
  return t;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

Pixel4 load(const std::uint8_t* p) { return Pixel4{float(p[0]), float(p[1]), float(p[2]), float(p[3])}; }

// Rows keep their number; each row is read once into floats and then filtered along x.
RgbaImage resize_horizontal(const RgbaImage& src, std::uint32_t width) {
  const Taps t = compute_taps(src.width, width);
  RgbaImage out;
  out.width = width;
  out.height = src.height;
  out.pixels.resize(out.stride() * out.height);
  std::vector<Pixel4> row(src.width);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* in = src.pixels.data() + y * src.stride();
    for (std::uint32_t x = 0; x < src.width; ++x) row[x] = load(in + x * 4);
    std::uint8_t* o = out.pixels.data() + y * out.stride();
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = t.weights.data() + x * t.stride;
      const Pixel4* p = row.data() + t.first[x];
      Pixel4 acc = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < t.count[x]; ++k) acc += p[k] * w[k];
      for (int c = 0; c < 4; ++c) o[x * 4 + c] = to_byte(acc[c]);
    }
  }
  return out;
}

// Columns keep their number; each output row accumulates whole input rows.
RgbaImage resize_vertical(const RgbaImage& src, std::uint32_t height) {
  const Taps t = compute_taps(src.height, height);
  RgbaImage out;
  out.width = src.width;
  out.height = height;
  const std::size_t stride = src.stride();
  out.pixels.resize(stride * height);
  std::vector<float> acc(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = 0; k < t.count[y]; ++k) {
      const float w = t.weights[y * t.stride + k];
      const std::uint8_t* in = src.pixels.data() + (t.first[y] + k) * stride;
      for (std::size_t i = 0; i < stride; ++i) acc[i] += w * static_cast<float>(in[i]);
    }
    std::uint8_t* o = out.pixels.data() + y * stride;
    for (std::size_t i = 0; i < stride; ++i) o[i] = to_byte(acc[i]);
  }
  return out;
}

}  // namespace

double lanczos3(double x) {
  if (x == 0) return 1.0;
  if (x <= -kSupport || x >= kSupport) return 0.0;
  const double px = std::numbers::pi * x;
  return kSupport * std::sin(px) * std::sin(px / kSupport) / (px * px);
}

std::uint32_t lanczos_prefilter_size(std::uint32_t in, std::uint32_t out) {
  if (static_cast<std::uint64_t>(in) <= static_cast<std::uint64_t>(out) * kMaxLanczosShrink) return in;
  const std::uint64_t factor = in / (static_cast<std::uint64_t>(out) * 4);  // at least 2 here
  return static_cast<std::uint32_t>(in / factor);
}

RgbaImage resize_lanczos3(RgbaImage src, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t box_width = lanczos_prefilter_size(src.width, width);
  const std::uint32_t box_height = lanczos_prefilter_size(src.height, height);
  if (box_width != src.width || box_height != src.height) src = shrink_box(src, box_width, box_height);
  const bool scale_x = width != src.width;
  const bool scale_y = height != src.height;
  if (!scale_x && !scale_y) return src;
  if (!scale_x) return resize_vertical(src, height);
  if (!scale_y) return resize_horizontal(src, width);
  // Both axes: run first the pass that leaves the smaller image for the second one.
  const std::uint64_t after_x = static_cast<std::uint64_t>(width) * src.height;
  const std::uint64_t after_y = static_cast<std::uint64_t>(src.width) * height;
  // The source is released as soon as the first pass is done with it.
  RgbaImage mid = after_x <= after_y ? resize_horizontal(src, width) : resize_vertical(src, height);
  src = RgbaImage{};
  return after_x <= after_y ? resize_vertical(mid, height) : resize_horizontal(mid, width);
}

}  // namespace qm::covers
