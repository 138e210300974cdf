// encode_json_text_into: the compact JSON text of a described value (exactly what encode_json_text gives),
// appended to a text the caller owns. For replies whose size is known ahead, reserved before the call, and
// for a buffer reused from one record to the next. Pure; the caller's text is its own to share.
#pragma once

#include <string>

#include "json/encode.h"

namespace qm::json {

template <class T>
void encode_json_text_into(std::string& out, const T& v) {
  Writer w(out);
  write_value(w, v);
}

}  // namespace qm::json
