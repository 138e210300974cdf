// The error handlers both libpng users of the covers code (the PNG decoder and encoder) install: an error
// longjmps back to the frame that called setjmp on the png struct's jump buffer (a frame that holds no
// object with a destructor), warnings are silenced. Also the one place that includes png.h.
#pragma once

#include <png.h>

namespace qm::covers {

[[noreturn]] inline void libpng_error_exit(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void libpng_silent(png_structp, png_const_charp) {}

}  // namespace qm::covers
