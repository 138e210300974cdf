// write_optional_string: an optional text written as a JSON string, or null when absent — the form every
// hand-written record of the engine gives an absent text. Pure; the Writer's own threading rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace qm::json {

inline void write_optional_string(Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}
inline void write_optional_string(Writer& w, const std::optional<std::string_view>& v) {
  if (v) w.string(*v);
  else w.null();
}

}  // namespace qm::json
