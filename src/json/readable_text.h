// The canonical writer's text of a value together with whether the strict reader reads it back, for a
// store that keeps a text it wrote and wants to know, without reading it again, that a later read of
// those bytes cannot fail. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qm::json {

struct ReadableText {
  std::string text;  // exactly write_json(v)
  // The strict reader accepts `text`: no deeper nesting than its limit and every string (member names
  // included) well-formed UTF-8. A value built in C++ can break either; one read from JSON text cannot.
  bool readable = false;
};

// The text is written in one pass, into room made beforehand: for `expected_size` bytes when that is not
// 0 (a caller that knows about how long the text will be, a state much like the one before it, saves a
// walk of the value), for what a walk of the value expects otherwise.
ReadableText write_readable_json(const nlohmann::json& v, std::size_t expected_size = 0);

}  // namespace qm::json
