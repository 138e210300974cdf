/*
 * Turns raw pixels or palette indices into encoded PNG, JPEG, WebP, GIF and BMP bytes held in
 * memory. For PNG and GIF the library calls back to append to the result vector; for JPEG and WebP
 * the result is copied out of a buffer the library allocated, which is then freed; BMP headers and
 * rows are pushed by hand. Library results that are checked go through gtest EXPECT macros, which
 * record a failure without leaving the function. The encoders share no state between calls.
 */
#include "support/test_images.h"

#include <cstddef>
#include <cstdio>

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace qm::covers::testing {

RgbaImage solid_image(std::uint32_t width, std::uint32_t height, Rgba colour) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  // The cast widens the product before it is taken, so a large width times height does not wrap at
  // 32 bits.
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = colour.r;
    image.pixels[i + 1] = colour.g;
    image.pixels[i + 2] = colour.b;
    image.pixels[i + 3] = colour.a;
  }
  return image;
}

// The alpha of 255 comes from solid_image and is left alone. Each pixel takes one generator value,
// so 0x11223344 gives red 0x44, green 0x33 and blue 0x22. The standard fixes the output of
// mt19937, so a seed gives the same pixels with every standard library; noise like this hardly
// compresses.
RgbaImage noise_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  RgbaImage image = solid_image(width, height, {0, 0, 0, 255});
  std::mt19937 gen(seed);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    const std::uint32_t v = gen();
    image.pixels[i] = static_cast<std::uint8_t>(v);
    image.pixels[i + 1] = static_cast<std::uint8_t>(v >> 8);
    image.pixels[i + 2] = static_cast<std::uint8_t>(v >> 16);
  }
  return image;
}

// Coordinates are not checked, so x must be below the width and y below the height. In an image 5
// wide, (2, 1) is read at byte (1 * 5 + 2) * 4 = 28.
Rgba pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// ---- PNG ----------------------------------------------------------------------------------------------

namespace {

// The io pointer is the output vector that png_set_write_fn was given.
void png_append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// A real function is passed because libpng replaces a null flush callback with its default, which
// takes the io pointer for a FILE*.
void png_no_flush(png_structp) {}
// An error handler must not return to libpng; this one jumps to the setjmp of the function that is
// writing, which then answers false.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// What one PNG write needs. The pointers do not own their vectors, which must outlive the write;
// `palette` and `trns` are null for the kinds without a palette.
struct PngWrite {
  std::uint32_t width, height;
  int color_type, bit_depth;
  bool interlaced;
  const std::vector<std::uint8_t>* rows;  // packed rows, `row_bytes` each
  std::size_t row_bytes;
  const std::vector<png_color>* palette;
  const std::vector<png_byte>* trns;
  std::size_t pad_length;  // 0: no pad chunk
  int compression;
};

// The output vector and the pad belong to the caller, and the locals here have no destructors, so
// a jump back to the setjmp skips no cleanup.
bool write_png(png_structp png, png_infop info, const PngWrite& w, Bytes& out, const Bytes& pad) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, &png_append, &png_no_flush);
  png_set_compression_level(png, w.compression);
  png_set_IHDR(png, info, w.width, w.height, w.bit_depth, w.color_type,
               w.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (w.palette) png_set_PLTE(png, info, w.palette->data(), static_cast<int>(w.palette->size()));
  if (w.trns && !w.trns->empty())
    png_set_tRNS(png, info, w.trns->data(), static_cast<int>(w.trns->size()), nullptr);
  png_write_info(png, info);
  // This gives 7 for Adam7 and 1 otherwise. All the full rows are handed over again in each pass,
  // and libpng picks the pixels that belong to it.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < w.height; ++y)
      png_write_row(png, const_cast<png_bytep>(w.rows->data() + y * w.row_bytes));
  // The lower-case first letter marks the chunk as ancillary, so a decoder that does not know it
  // may skip it. It has to come before png_write_end, which writes IEND.
  if (w.pad_length > 0) png_write_chunk(png, reinterpret_cast<png_const_bytep>("paDd"), pad.data(), pad.size());
  png_write_end(png, nullptr);
  return true;
}

// The write struct is destroyed whether or not the write worked. After a failure the bytes written
// so far are still returned, with the test marked as failed.
Bytes run_png_write(const PngWrite& w) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_fail, nullptr);
  png_infop info = png_create_info_struct(png);
  const Bytes pad(w.pad_length, 0x5A);
  const bool ok = write_png(png, info, w, out, pad);
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok) << "libpng refused to write the test image";
  return out;
}

}  // namespace

Bytes encode_png(const RgbaImage& image, const PngOptions& options) {
  int channels = 4;
  int color_type = PNG_COLOR_TYPE_RGBA;
  switch (options.kind) {
    case PngKind::rgba: break;
    case PngKind::rgb: channels = 3, color_type = PNG_COLOR_TYPE_RGB; break;
    case PngKind::grey: channels = 1, color_type = PNG_COLOR_TYPE_GRAY; break;
    case PngKind::grey_alpha: channels = 2, color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
  }
  const int depth = options.bit_depth;
  // Rounded up to whole bytes: a 1-bit grey row of 10 pixels takes (10 + 7) / 8 = 2 bytes.
  const std::size_t row_bytes = (static_cast<std::size_t>(image.width) * channels * depth + 7) / 8;
  std::vector<std::uint8_t> rows(row_bytes * image.height, 0);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::uint8_t* row = rows.data() + y * row_bytes;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const Rgba p = pixel_at(image, x, y);
      std::uint8_t samples[4];
      switch (options.kind) {
        case PngKind::rgba: samples[0] = p.r, samples[1] = p.g, samples[2] = p.b, samples[3] = p.a; break;
        case PngKind::rgb: samples[0] = p.r, samples[1] = p.g, samples[2] = p.b; break;
        case PngKind::grey: samples[0] = p.r; break;
        case PngKind::grey_alpha: samples[0] = p.r, samples[1] = p.a; break;
      }
      if (depth == 1) {
        // Pixels are packed from the high bit down, and a red of 128 or more counts as white.
        // Pixel 10 is bit 0x20 of byte 1. The rows start as zeros, so only white pixels need a
        // write.
        if (samples[0] >= 128) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      } else if (depth == 16) {
        // Writing the byte twice scales 8 bits exactly to 16 (0xAB becomes 0xABAB, which is 0xAB *
        // 257) and makes the byte order irrelevant.
        for (int c = 0; c < channels; ++c) row[(x * channels + c) * 2] = row[(x * channels + c) * 2 + 1] = samples[c];
      } else {
        for (int c = 0; c < channels; ++c) row[x * channels + c] = samples[c];
      }
    }
  }
  PngWrite w{image.width, image.height, color_type, depth, options.interlaced, &rows, row_bytes,
             nullptr, nullptr, 0, 6};
  if (!options.pad_to) return run_png_write(w);
  // The first run only measures the file. The second uses the same settings, so it differs by the
  // pad chunk alone.
  const Bytes plain = run_png_write(w);
  // A chunk costs 12 bytes besides its data (length, type and CRC), and a pad length of 0 means no
  // chunk, so the smallest growth is 13.
  EXPECT_GE(*options.pad_to, plain.size() + 13) << "no room for the pad chunk";
  // With a plain file of 100 bytes and a target of 150, the pad holds 38 bytes: 100 + 12 + 38 =
  // 150.
  w.pad_length = *options.pad_to - plain.size() - 12;
  return run_png_write(w);
}

Bytes encode_palette_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& indices,
                         const std::vector<Rgba>& palette) {
  std::vector<png_color> colours;
  // A tRNS chunk may be shorter than the palette, and entries beyond its end are opaque. Trailing
  // 255s are therefore dropped: {0, 255, 128, 255} becomes {0, 255, 128}. A fully opaque palette
  // leaves nothing, and write_png then writes no tRNS.
  std::vector<png_byte> alphas;
  for (const Rgba& c : palette) {
    colours.push_back({c.r, c.g, c.b});
    alphas.push_back(c.a);
  }
  while (!alphas.empty() && alphas.back() == 255) alphas.pop_back();
  std::vector<std::uint8_t> rows(indices);
  // At 8 bits an index is one byte, so the row length equals the width and `indices` must hold
  // width * height entries.
  PngWrite w{width, height, PNG_COLOR_TYPE_PALETTE, 8, false, &rows, width, &colours, &alphas, 0, 6};
  return run_png_write(w);
}

Bytes encode_huge_grey1_png(std::uint32_t width, std::uint32_t height) {
  // One zero row written again and again, so the test never holds the whole image.
  const std::size_t row_bytes = (width + 7) / 8;
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_fail, nullptr);
  png_infop info = png_create_info_struct(png);
  const std::vector<std::uint8_t> row(row_bytes, 0);
  // The lambda gives setjmp a frame of its own: a libpng error ends it with false, and the write
  // struct is still destroyed below.
  const auto write = [&]() -> bool {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, &out, &png_append, &png_no_flush);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // strips wider than libpng's default cap
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    return true;
  };
  const bool ok = write();
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok);
  return out;
}

// ---- JPEG ---------------------------------------------------------------------------------------------

namespace {

// `samples` must hold width * height * components bytes, interleaved, with no padding between
// rows.
Bytes run_jpeg(std::uint32_t width, std::uint32_t height, int components, J_COLOR_SPACE space,
               const std::vector<std::uint8_t>& samples, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  // With a null buffer, jpeg_mem_dest allocates one with malloc and grows it as needed. Pointer
  // and size are final only after jpeg_finish_compress, and the caller has to free the buffer.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // The defaults depend on the input colour space, so that must be set first; quality and colour
  // space are then adjusted on top of them.
  jpeg_set_defaults(&cinfo);
  // Keeps the four channels as CMYK in the file instead of converting them to YCCK, and turns the
  // Adobe marker on.
  if (space == JCS_CMYK) jpeg_set_colorspace(&cinfo, JCS_CMYK);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * components;
  // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the next
  // row.
  while (cinfo.next_scanline < height) {
    JSAMPROW row = const_cast<std::uint8_t*>(samples.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace

Bytes encode_test_jpeg(const RgbaImage& image, int quality, bool grey) {
  std::vector<std::uint8_t> samples;
  samples.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    samples.push_back(image.pixels[i]);
    if (grey) continue;
    samples.push_back(image.pixels[i + 1]);
    samples.push_back(image.pixels[i + 2]);
  }
  return run_jpeg(image.width, image.height, grey ? 1 : 3, grey ? JCS_GRAYSCALE : JCS_RGB, samples, quality);
}

// The samples reach libjpeg unchanged, so the caller does the inverting: 255 stands for no ink and
// 0 for full ink.
Bytes encode_cmyk_jpeg(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& inverted_cmyk) {
  return run_jpeg(width, height, 4, JCS_CMYK, inverted_cmyk, 95);
}

// ---- WebP ---------------------------------------------------------------------------------------------

Bytes encode_webp(const RgbaImage& image, bool lossless) {
  // libwebp allocates this buffer, so WebPFree releases it once the bytes are copied. A size of 0
  // means that encoding failed.
  std::uint8_t* out = nullptr;
  const int stride = static_cast<int>(image.stride());
  const std::size_t size =
      lossless ? WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width),
                                        static_cast<int>(image.height), stride, &out)
               : WebPEncodeRGBA(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                stride, 90, &out);
  EXPECT_GT(size, 0u);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// The first frame sets the canvas size, and at(0) throws std::out_of_range when there are no
// frames. The other frames must match it, since their pixels are imported with its width and
// height.
Bytes encode_animated_webp(const std::vector<RgbaImage>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  const int width = static_cast<int>(frames.at(0).width);
  const int height = static_cast<int>(frames.at(0).height);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const RgbaImage& frame : frames) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = width;
    pic.height = height;
    // Lossless encoding works on ARGB, and the import reads this flag and the size, so they are
    // set before it.
    pic.use_argb = 1;
    WebPPictureImportRGBA(&pic, frame.pixels.data(), static_cast<int>(frame.stride()));
    EXPECT_TRUE(WebPAnimEncoderAdd(enc, &pic, timestamp, &config));
    WebPPictureFree(&pic);
    timestamp += 100;
  }
  // A null frame closes the animation and gives the last frame its end time: three frames start at
  // 0, 100 and 200 ms, and this call passes 300.
  WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  EXPECT_TRUE(WebPAnimEncoderAssemble(enc, &data));
  Bytes bytes(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return bytes;
}

// ---- GIF ----------------------------------------------------------------------------------------------

namespace {

// giflib takes any count other than `n` as a failed write.
int gif_append(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

}  // namespace

Bytes encode_gif(int screen_width, int screen_height, const std::vector<Rgba>& palette,
                 const std::vector<GifFrame>& frames) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, &gif_append, &error);
  // Graphics control extensions belong to GIF89a. The version has to be chosen before the screen
  // descriptor, because that call writes the file's signature.
  EGifSetGifVersion(gif, true);
  // GifMakeMapObject accepts only a power of two as its count, so the palette is filled up to 256
  // with black; entries past 256 are ignored.
  std::vector<GifColorType> colours(256, GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < palette.size() && i < 256; ++i) colours[i] = {palette[i].r, palette[i].g, palette[i].b};
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EXPECT_EQ(EGifPutScreenDesc(gif, screen_width, screen_height, 8, 0, map), GIF_OK);
  for (const GifFrame& f : frames) {
    // A `transparent` of -1 is giflib's value for no transparent colour.
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, f.transparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_OK);
    EXPECT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, nullptr), GIF_OK);
    std::vector<int> order;
    if (f.interlaced) {
      // giflib writes lines in the order it gets them, so the interlacing is done here. A frame 10
      // high goes out as 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
      for (int start : {0, 4, 2, 1}) {
        const int step = start == 0 || start == 4 ? 8 : (start == 2 ? 4 : 2);
        for (int y = start; y < f.height; y += step) order.push_back(y);
      }
    } else {
      for (int y = 0; y < f.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      // EGifPutLine takes a mutable pointer, so each line is copied out of the const frame.
      std::vector<GifPixelType> line(f.indices.begin() + y * f.width, f.indices.begin() + (y + 1) * f.width);
      EXPECT_EQ(EGifPutLine(gif, line.data(), f.width), GIF_OK);
    }
  }
  EGifCloseFile(gif, &error);
  // The screen descriptor made its own copy of the map, so this one is still ours to free.
  GifFreeMapObject(map);
  return out;
}

// ---- BMP ----------------------------------------------------------------------------------------------

namespace {

// BMP fields are little-endian, hence the low byte first; bits above the 16th are dropped.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// File header, then an info header of `header_size` bytes (the first 40 filled in, the rest zero).
Bytes bmp_headers(std::uint32_t width, std::int32_t height, int bits, std::uint32_t compression,
                  std::uint32_t header_size, std::size_t extra_before_pixels, std::size_t pixel_bytes) {
  Bytes b;
  // Where the pixels start, counted from the start of the file: with a 40-byte header and 256
  // palette entries, 14 + 40 + 1024 = 1078.
  const std::uint32_t offset = 14 + header_size + static_cast<std::uint32_t>(extra_before_pixels);
  b.push_back('B');
  b.push_back('M');
  put32(b, offset + static_cast<std::uint32_t>(pixel_bytes));
  put32(b, 0);
  put32(b, offset);
  put32(b, header_size);
  put32(b, width);
  // A negative height marks top-down rows and is stored in two's complement, so -2 becomes
  // 0xFFFFFFFE.
  put32(b, static_cast<std::uint32_t>(height));
  put16(b, 1);
  put16(b, static_cast<std::uint32_t>(bits));
  put32(b, compression);
  put32(b, static_cast<std::uint32_t>(pixel_bytes));
  put32(b, 2835);
  put32(b, 2835);
  // Zero colours used means the full palette for the bit depth, which is why the indexed encoders
  // write every entry.
  put32(b, 0);
  put32(b, 0);
  b.resize(14 + header_size, 0);
  return b;
}

// BMP rows are a multiple of 4 bytes long: 5 becomes 8, and 8 stays 8.
std::size_t padded(std::size_t n) { return (n + 3) / 4 * 4; }

// Entries are stored as blue, green, red and a zero byte, so alpha is lost. Places past the end of
// `palette` become black.
void put_palette(Bytes& b, const std::vector<Rgba>& palette, std::size_t entries) {
  for (std::size_t i = 0; i < entries; ++i) {
    const Rgba c = i < palette.size() ? palette[i] : Rgba{0, 0, 0, 0};
    b.push_back(c.b);
    b.push_back(c.g);
    b.push_back(c.r);
    b.push_back(0);
  }
}

}  // namespace

Bytes encode_bmp24(const RgbaImage& image, bool top_down) {
  const std::size_t row = padded(image.width * 3);
  const auto height = static_cast<std::int32_t>(image.height);
  Bytes b = bmp_headers(image.width, top_down ? -height : height, 24, 0, 40, 0, row * image.height);
  for (std::uint32_t i = 0; i < image.height; ++i) {
    const std::uint32_t y = top_down ? i : image.height - 1 - i;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const Rgba p = pixel_at(image, x, y);
      b.push_back(p.b);
      b.push_back(p.g);
      b.push_back(p.r);
    }
    // Fills the row up: 5 pixels are 15 bytes, so one zero byte follows.
    b.resize(b.size() + row - image.width * 3, 0);
  }
  return b;
}

// Four bytes a pixel keep rows aligned without padding. The masks read each pixel as a
// little-endian number, which puts the bytes in the order blue, green, red, alpha.
Bytes encode_bmp32_alpha(const RgbaImage& image) {
  Bytes b = bmp_headers(image.width, static_cast<std::int32_t>(image.height), 32, 3, 108, 0,
                        static_cast<std::size_t>(image.width) * image.height * 4);
  // The masks live in the longer header, right after its first 40 bytes.
  const std::uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) b[14 + 40 + i * 4 + k] = static_cast<std::uint8_t>(masks[i] >> (8 * k));
  for (std::uint32_t i = 0; i < image.height; ++i) {
    const std::uint32_t y = image.height - 1 - i;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const Rgba p = pixel_at(image, x, y);
      b.push_back(p.b);
      b.push_back(p.g);
      b.push_back(p.r);
      b.push_back(p.a);
    }
  }
  return b;
}

Bytes encode_bmp_indexed(std::uint32_t width, std::uint32_t height, int bits, const std::vector<std::uint8_t>& indices,
                         const std::vector<Rgba>& palette) {
  const std::size_t entries = std::size_t{1} << bits;
  const std::size_t row = padded((static_cast<std::size_t>(width) * bits + 7) / 8);
  Bytes b = bmp_headers(width, static_cast<std::int32_t>(height), bits, 0, 40, entries * 4, row * height);
  put_palette(b, palette, entries);
  for (std::uint32_t i = 0; i < height; ++i) {
    const std::uint32_t y = height - 1 - i;
    Bytes line(row, 0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t v = indices[y * width + x];
      const std::size_t bit = static_cast<std::size_t>(x) * bits;
      // The leftmost pixel takes the highest bits. At 4 bits, pixel 2 goes to byte 1 shifted by 4
      // and pixel 3 to the same byte unshifted. An index must be below 1 << bits, or it spills
      // into its neighbour.
      line[bit / 8] |= static_cast<std::uint8_t>(v << (8 - bits - bit % 8));
    }
    b.insert(b.end(), line.begin(), line.end());
  }
  return b;
}

// `rle` is copied as it stands, without a check against width and height, so a test can also
// supply a broken or truncated stream.
Bytes encode_bmp_rle8(std::uint32_t width, std::uint32_t height, const Bytes& rle, const std::vector<Rgba>& palette) {
  Bytes b = bmp_headers(width, static_cast<std::int32_t>(height), 8, 1, 40, 256 * 4, rle.size());
  put_palette(b, palette, 256);
  b.insert(b.end(), rle.begin(), rle.end());
  return b;
}

}  // namespace qm::covers::testing
