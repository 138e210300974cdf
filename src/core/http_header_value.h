// Whether a text may stand as the value of an HTTP header: no control character but the tab and no DEL
// (bytes from 0x80 up pass, as they do on the wire). For the responses the engine builds itself, whose
// header values must be checked before a host sends them. Pure; any thread.
#pragma once

#include <string_view>

namespace qm {

constexpr bool is_http_header_value(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace qm
