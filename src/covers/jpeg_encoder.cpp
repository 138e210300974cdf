// libjpeg reports fatal errors through error_exit, which longjmps back to the frame that writes the rows;
// that frame holds no object with a destructor. The output vector lives in the caller and grows from
// inside libjpeg's destination callbacks, which turn a failed allocation into a libjpeg error.
#include "covers/jpeg_encoder.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>

namespace qm::covers {

namespace {

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void error_exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }
void silent(j_common_ptr) {}

struct VectorDestination {
  jpeg_destination_mgr mgr;  // first member: libjpeg sees only this part
  std::vector<std::uint8_t>* out;
  std::size_t initial_capacity;
};

VectorDestination& destination_of(j_compress_ptr cinfo) { return *reinterpret_cast<VectorDestination*>(cinfo->dest); }

// Resizes the output; a failed allocation becomes a libjpeg error, raised outside the handler so that the
// jump leaves no exception behind.
void resize_output(j_compress_ptr cinfo, std::size_t size) {
  bool allocated = true;
  try {
    destination_of(cinfo).out->resize(size);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
}

void init_destination(j_compress_ptr cinfo) {
  VectorDestination& d = destination_of(cinfo);
  resize_output(cinfo, std::max<std::size_t>(d.initial_capacity, 1));
  d.mgr.next_output_byte = d.out->data();
  d.mgr.free_in_buffer = d.out->size();
}

boolean grow_destination(j_compress_ptr cinfo) {
  VectorDestination& d = destination_of(cinfo);
  const std::size_t used = d.out->size();
  resize_output(cinfo, used * 2);
  d.mgr.next_output_byte = d.out->data() + used;
  d.mgr.free_in_buffer = d.out->size() - used;
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  VectorDestination& d = destination_of(cinfo);
  d.out->resize(d.out->size() - d.mgr.free_in_buffer);
}

bool write_jpeg(jpeg_compress_struct& cinfo, JpegErrors& errors, std::span<const std::uint8_t> rgb,
                std::uint32_t width, std::uint32_t height, int quality) {
  if (setjmp(errors.jump)) return false;
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is not const, but compression only reads the rows.
    JSAMPROW row = const_cast<std::uint8_t*>(rgb.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                     std::uint32_t height, int quality,
                                                     std::size_t initial_capacity) {
  if (width == 0 || height == 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Owns the compressor for the whole encode, whichever way it ends.
  struct Compressor {
    jpeg_compress_struct cinfo{};
    JpegErrors errors{};
    VectorDestination dest{};
    bool created = false;
    ~Compressor() {
      if (created) jpeg_destroy_compress(&cinfo);
    }
  } c;
  c.cinfo.err = jpeg_std_error(&c.errors.mgr);
  c.errors.mgr.error_exit = &error_exit;
  c.errors.mgr.output_message = &silent;
  if (setjmp(c.errors.jump)) return std::nullopt;  // creation itself failed
  jpeg_create_compress(&c.cinfo);
  c.created = true;
  c.dest.mgr.init_destination = &init_destination;
  c.dest.mgr.empty_output_buffer = &grow_destination;
  c.dest.mgr.term_destination = &term_destination;
  c.dest.out = &out;
  c.dest.initial_capacity = initial_capacity;
  c.cinfo.dest = &c.dest.mgr;
  if (!write_jpeg(c.cinfo, c.errors, rgb, width, height, quality)) return std::nullopt;
  return out;
}

}  // namespace qm::covers
