// The GIF decoder, over giflib's record interface: records are read only up to the first image, whose
// rows are drawn onto a transparent canvas of the logical screen's size (interlaced rows put back in
// order, the graphics control block's transparent index left transparent). Later frames are never read.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "covers/image_decoder.h"

namespace qm::covers {

namespace {

struct GifInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int read_gif_from_memory(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  const std::size_t want = n > 0 ? static_cast<std::size_t>(n) : 0;
  const std::size_t take = std::min(want, in->size - in->pos);
  std::memcpy(out, in->data + in->pos, take);
  in->pos += take;
  return static_cast<int>(take);
}

// The rows of an interlaced image come in four passes: every 8th from 0, every 8th from 4, every 4th
// from 2, every 2nd from 1. The position of the i-th stored row.
int interlaced_row(int i, int height) {
  static constexpr int kStart[4] = {0, 4, 2, 1};
  static constexpr int kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    const int rows = kStart[pass] < height ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (i < rows) return kStart[pass] + i * kStep[pass];
    i -= rows;
  }
  return -1;
}

bool draw_first_frame(GifFileType* gif, int transparent, RgbaImage& canvas) {
  if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colors == nullptr || frame.Width <= 0 || frame.Height <= 0) return false;
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  for (int i = 0; i < frame.Height; ++i) {
    if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return false;
    const int row = frame.Interlace ? interlaced_row(i, frame.Height) : i;
    const long y = static_cast<long>(frame.Top) + row;
    if (y < 0 || y >= static_cast<long>(canvas.height)) continue;
    std::uint8_t* out = canvas.pixels.data() + static_cast<std::size_t>(y) * canvas.stride();
    for (int col = 0; col < frame.Width; ++col) {
      const long x = static_cast<long>(frame.Left) + col;
      const int index = line[static_cast<std::size_t>(col)];
      if (x < 0 || x >= static_cast<long>(canvas.width) || index == transparent || index >= colors->ColorCount)
        continue;
      const GifColorType& c = colors->Colors[index];
      std::uint8_t* p = out + static_cast<std::size_t>(x) * 4;
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
      p[3] = 255;
    }
  }
  return true;
}

// Owns giflib's reader for the whole read.
struct GifReader {
  GifFileType* gif;
  ~GifReader() {
    if (gif != nullptr) DGifCloseFile(gif, nullptr);
  }
};

}  // namespace

std::optional<ImageSize> read_gif_size(std::span<const std::uint8_t> bytes) {
  GifInput input{bytes.data(), bytes.size(), 0};
  int error = 0;
  GifReader reader{DGifOpen(&input, &read_gif_from_memory, &error)};
  if (reader.gif == nullptr || reader.gif->SWidth <= 0 || reader.gif->SHeight <= 0) return std::nullopt;
  return ImageSize{static_cast<std::uint32_t>(reader.gif->SWidth), static_cast<std::uint32_t>(reader.gif->SHeight)};
}

std::optional<RgbaImage> decode_gif(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  GifInput input{bytes.data(), bytes.size(), 0};
  int error = 0;
  GifReader reader{DGifOpen(&input, &read_gif_from_memory, &error)};
  if (reader.gif == nullptr) return std::nullopt;
  GifFileType* gif = reader.gif;

  const auto width = static_cast<std::uint32_t>(std::max(0, gif->SWidth));
  const auto height = static_cast<std::uint32_t>(std::max(0, gif->SHeight));
  if (width == 0 || height == 0) return std::nullopt;  // an empty screen is no image, as in every format
  if (!limits.allows(width, height, 4)) return std::nullopt;  // the canvas is RGBA
  RgbaImage canvas;
  if (!allocate_pixels(canvas, width, height)) return std::nullopt;

  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return std::nullopt;
    if (record == IMAGE_DESC_RECORD_TYPE) {
      if (!draw_first_frame(gif, transparent, canvas)) return std::nullopt;
      return canvas;
    }
    if (record == TERMINATE_RECORD_TYPE) return std::nullopt;  // no image at all
    if (record != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return std::nullopt;
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
      GraphicsControlBlock gcb;
      if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return std::nullopt;
    }
  }
}

}  // namespace qm::covers
