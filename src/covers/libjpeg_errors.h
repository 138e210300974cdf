// The error manager both libjpeg users of the covers code (the JPEG decoder and encoder) install: fatal
// errors longjmp back to the frame that last called setjmp on `jump` (a frame that holds no object with a
// destructor), warnings and messages are silenced. Also the one place that includes jpeglib.h, which
// needs size_t and FILE declared before it. One manager per libjpeg object, on its caller's thread.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>

namespace qm::covers {

struct LibjpegErrors {
  jpeg_error_mgr mgr;  // first member: libjpeg sees only this part
  std::jmp_buf jump;
};

[[noreturn]] inline void libjpeg_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<LibjpegErrors*>(cinfo->err)->jump, 1);
}
inline void libjpeg_silent(j_common_ptr) {}

// Fills `errors` with libjpeg's standard manager, the jump on fatal errors and no output; the result is
// what goes into the libjpeg object's `err`.
inline jpeg_error_mgr* use_libjpeg_errors(LibjpegErrors& errors) {
  jpeg_error_mgr* mgr = jpeg_std_error(&errors.mgr);
  mgr->error_exit = &libjpeg_error_exit;
  mgr->output_message = &libjpeg_silent;
  return mgr;
}

}  // namespace qm::covers
