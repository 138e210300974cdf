// encode_json_text_into: the compact JSON text of a described value (exactly what encode_json_text gives),
// appended to a text the caller owns. For replies whose size is known ahead, reserved before the call, and
// for a buffer reused from one record to the next. Returns whether no byte outside ASCII went in (as
// encode_json_text_marked marks it). Pure; the caller's text is its own to share.
#pragma once

#include <string>

#include "json/encode.h"

namespace qm::json {

template <class T>
bool encode_json_text_into(std::string& out, const T& v) {
  Writer w(out);
  write_value(w, v);
  return !w.wrote_non_ascii();
}

}  // namespace qm::json
