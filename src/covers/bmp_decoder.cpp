// A BMP reader of our own: the file header, the core (12-byte) and info (40 bytes and longer) headers,
// colour tables, uncompressed rows of 1 to 32 bits, bit-field masks, and the RLE8 and RLE4 encodings.
// Every read is bounds-checked against the input; anything the reader does not know answers nothing.
#include <bit>
#include <cstring>

#include "covers/image_decoder.h"

namespace qm::covers {

namespace {

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kInfoHeaderSize = 40;

class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> b) : b_(b) {}
  bool has(std::size_t offset, std::size_t n) const { return offset <= b_.size() && n <= b_.size() - offset; }
  std::uint16_t u16(std::size_t o) const { return static_cast<std::uint16_t>(b_[o] | (b_[o + 1] << 8)); }
  std::uint32_t u32(std::size_t o) const {
    return static_cast<std::uint32_t>(b_[o]) | (static_cast<std::uint32_t>(b_[o + 1]) << 8) |
           (static_cast<std::uint32_t>(b_[o + 2]) << 16) | (static_cast<std::uint32_t>(b_[o + 3]) << 24);
  }
  std::int32_t i32(std::size_t o) const { return static_cast<std::int32_t>(u32(o)); }
  const std::uint8_t* at(std::size_t o) const { return b_.data() + o; }
  std::size_t size() const { return b_.size(); }

 private:
  std::span<const std::uint8_t> b_;
};

// One colour channel held in a bit-field mask, scaled to eight bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  static std::optional<Channel> of(std::uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (mask == 0) return c;
    c.shift = std::countr_zero(mask);
    const std::uint32_t field = mask >> c.shift;
    if ((field & (field + 1)) != 0) return std::nullopt;  // the bits must be contiguous
    c.bits = std::popcount(field);
    return c;
  }
  std::uint8_t read(std::uint32_t pixel, std::uint8_t absent) const {
    if (mask == 0) return absent;
    const std::uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    const std::uint32_t max = (1u << bits) - 1;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  std::uint16_t bpp = 0;
  std::uint32_t compression = kBiRgb;
  std::uint32_t pixel_offset = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  bool has_masks = false;
  std::vector<std::uint8_t> palette;  // R G B per entry
};

std::optional<Header> read_header(const Bytes& in) {
  if (!in.has(0, kFileHeaderSize + 4) || in.at(0)[0] != 'B' || in.at(0)[1] != 'M') return std::nullopt;
  Header h;
  h.pixel_offset = in.u32(10);
  const std::size_t dib = kFileHeaderSize;
  const std::uint32_t dib_size = in.u32(dib);
  std::size_t palette_offset = 0;
  std::size_t palette_entry = 4;
  std::uint32_t colors_used = 0;
  if (dib_size == kCoreHeaderSize) {
    if (!in.has(dib, kCoreHeaderSize)) return std::nullopt;
    h.width = in.u16(dib + 4);
    h.height = in.u16(dib + 6);
    h.bpp = in.u16(dib + 10);
    palette_offset = dib + kCoreHeaderSize;
    palette_entry = 3;
  } else if (dib_size >= kInfoHeaderSize) {
    if (!in.has(dib, dib_size)) return std::nullopt;
    const std::int32_t width = in.i32(dib + 4);
    const std::int32_t height = in.i32(dib + 8);
    if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
    h.width = static_cast<std::uint32_t>(width);
    h.top_down = height < 0;
    h.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    h.bpp = in.u16(dib + 14);
    h.compression = in.u32(dib + 16);
    colors_used = in.u32(dib + 32);
    palette_offset = dib + dib_size;
    if (h.compression == kBiBitfields || h.compression == kBiAlphaBitfields) {
      h.has_masks = true;
      const std::size_t count = h.compression == kBiAlphaBitfields ? 4 : 3;
      // Longer headers carry the masks themselves; a 40-byte one has them right after it.
      std::size_t masks_at = dib + kInfoHeaderSize;
      if (dib_size == kInfoHeaderSize) {
        if (!in.has(masks_at, count * 4)) return std::nullopt;
        palette_offset += count * 4;
      } else if (dib_size < kInfoHeaderSize + count * 4) {
        return std::nullopt;
      }
      for (std::size_t i = 0; i < count; ++i) h.masks[i] = in.u32(masks_at + i * 4);
      if (count == 3 && dib_size >= kInfoHeaderSize + 16) h.masks[3] = in.u32(masks_at + 12);
    }
  } else {
    return std::nullopt;
  }
  if (h.width == 0 || h.height == 0) return std::nullopt;

  switch (h.bpp) {
    case 1: case 4: case 8:
      if (h.compression != kBiRgb && !(h.compression == kBiRle8 && h.bpp == 8) &&
          !(h.compression == kBiRle4 && h.bpp == 4))
        return std::nullopt;
      break;
    case 16: case 32:
      if (h.compression != kBiRgb && !h.has_masks) return std::nullopt;
      break;
    case 24:
      if (h.compression != kBiRgb) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }

  if (h.bpp <= 8) {
    const std::uint32_t max = 1u << h.bpp;
    const std::uint32_t entries = colors_used == 0 || colors_used > max ? max : colors_used;
    if (!in.has(palette_offset, entries * palette_entry)) return std::nullopt;
    h.palette.resize(static_cast<std::size_t>(max) * 3, 0);  // indices past the table read as black
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint8_t* e = in.at(palette_offset + i * palette_entry);
      h.palette[i * 3] = e[2];
      h.palette[i * 3 + 1] = e[1];
      h.palette[i * 3 + 2] = e[0];
    }
  }
  return h;
}

void put_index(const Header& h, std::uint8_t* out, unsigned index) {
  const std::uint8_t* c = h.palette.data() + static_cast<std::size_t>(index) * 3;
  out[0] = c[0];
  out[1] = c[1];
  out[2] = c[2];
  out[3] = 255;
}

// The output row of the y-th row as stored (bottom-up unless the height was negative).
std::uint8_t* output_row(const Header& h, RgbaImage& image, std::uint32_t stored_y) {
  const std::uint32_t y = h.top_down ? stored_y : h.height - 1 - stored_y;
  return image.pixels.data() + static_cast<std::size_t>(y) * image.stride();
}

// Stored rows are padded to a multiple of four bytes.
std::size_t stored_row_bytes(const Header& h) { return ((static_cast<std::size_t>(h.width) * h.bpp + 31) / 32) * 4; }

bool read_uncompressed(const Bytes& in, const Header& h, RgbaImage& image) {
  const std::size_t row_bytes = stored_row_bytes(h);
  std::optional<Channel> channels[4];
  if (h.bpp == 16 || h.bpp == 32) {
    std::uint32_t masks[4];
    std::memcpy(masks, h.masks, sizeof masks);
    if (!h.has_masks) {
      // Without bit fields 16-bit pixels are 5-5-5 and 32-bit ones 8-8-8 with an unused byte.
      if (h.bpp == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F, masks[3] = 0;
      } else {
        masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF, masks[3] = 0;
      }
    }
    for (int i = 0; i < 4; ++i) {
      channels[i] = Channel::of(masks[i]);
      if (!channels[i]) return false;
    }
  }
  for (std::uint32_t sy = 0; sy < h.height; ++sy) {
    const std::uint8_t* src = in.at(h.pixel_offset + sy * row_bytes);
    std::uint8_t* out = output_row(h, image, sy);
    for (std::uint32_t x = 0; x < h.width; ++x, out += 4) {
      switch (h.bpp) {
        case 1: put_index(h, out, (src[x / 8] >> (7 - x % 8)) & 1); break;
        case 4: put_index(h, out, (src[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F); break;
        case 8: put_index(h, out, src[x]); break;
        case 24:
          out[0] = src[x * 3 + 2];
          out[1] = src[x * 3 + 1];
          out[2] = src[x * 3];
          out[3] = 255;
          break;
        default: {
          const std::uint32_t px = h.bpp == 16 ? static_cast<std::uint32_t>(src[x * 2] | (src[x * 2 + 1] << 8))
                                               : static_cast<std::uint32_t>(src[x * 4]) |
                                                     (static_cast<std::uint32_t>(src[x * 4 + 1]) << 8) |
                                                     (static_cast<std::uint32_t>(src[x * 4 + 2]) << 16) |
                                                     (static_cast<std::uint32_t>(src[x * 4 + 3]) << 24);
          out[0] = channels[0]->read(px, 0);
          out[1] = channels[1]->read(px, 0);
          out[2] = channels[2]->read(px, 0);
          out[3] = channels[3]->read(px, 255);
        }
      }
    }
  }
  return true;
}

// RLE8 and RLE4: runs of one index (two alternating ones for RLE4), absolute runs padded to an even
// length, and the escapes end of line, end of bitmap and delta. Pixels a delta skips stay transparent.
bool read_rle(const Bytes& in, const Header& h, RgbaImage& image) {
  const bool four = h.compression == kBiRle4;
  std::size_t pos = h.pixel_offset;
  std::uint32_t x = 0;
  std::uint32_t y = 0;  // stored row
  const auto put = [&](unsigned index) {
    if (x < h.width && y < h.height) put_index(h, output_row(h, image, y) + static_cast<std::size_t>(x) * 4, index);
    ++x;
  };
  while (y < h.height) {
    if (!in.has(pos, 2)) return false;
    const std::uint8_t count = in.at(pos)[0];
    const std::uint8_t value = in.at(pos)[1];
    pos += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
      continue;
    }
    switch (value) {
      case 0: x = 0, ++y; break;  // end of line
      case 1: return true;         // end of bitmap
      case 2:
        if (!in.has(pos, 2)) return false;
        x += in.at(pos)[0];
        y += in.at(pos)[1];
        pos += 2;
        break;
      default: {
        const std::size_t data_bytes = four ? (value + 1u) / 2 : value;
        if (!in.has(pos, data_bytes)) return false;
        const std::uint8_t* d = in.at(pos);
        for (unsigned i = 0; i < value; ++i) put(four ? (i % 2 == 0 ? d[i / 2] >> 4 : d[i / 2] & 0x0F) : d[i]);
        pos += data_bytes + (data_bytes % 2);
      }
    }
  }
  return true;
}

}  // namespace

std::optional<ImageSize> read_bmp_size(std::span<const std::uint8_t> bytes) {
  const Bytes in(bytes);
  const std::optional<Header> header = read_header(in);
  if (!header) return std::nullopt;
  const bool rle = header->compression == kBiRle8 || header->compression == kBiRle4;
  // Uncompressed rows are all there or the decoder refuses the file, which costs one comparison here.
  if (!rle && !in.has(header->pixel_offset, stored_row_bytes(*header) * header->height)) return std::nullopt;
  return ImageSize{header->width, header->height};
}

std::optional<RgbaImage> decode_bmp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  const Bytes in(bytes);
  const std::optional<Header> header = read_header(in);
  if (!header) return std::nullopt;
  const bool rle = header->compression == kBiRle8 || header->compression == kBiRle4;
  // Palette and 16-bit pixels are read into RGBA like the others.
  if (!limits.allows(header->width, header->height, 4)) return std::nullopt;
  // Uncompressed rows must all be there before their buffer is allocated.
  if (!rle && !in.has(header->pixel_offset, stored_row_bytes(*header) * header->height)) return std::nullopt;
  RgbaImage image;
  if (!allocate_pixels(image, header->width, header->height)) return std::nullopt;
  if (!(rle ? read_rle(in, *header, image) : read_uncompressed(in, *header, image))) return std::nullopt;
  return image;
}

}  // namespace qm::covers
