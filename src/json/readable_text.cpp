#include "json/readable_text.h"

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qm::json {

namespace {

// About how long the text of `v` is: exact for strings without escapes, a number counted at its
// longest, so that the text of a large value is written into room made once instead of a growing
// series of copies (and the allocator sees one size, not every power of two up to it).
std::size_t expected_text_size(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    case nlohmann::json::value_t::array: {
      std::size_t size = 2;
      for (const nlohmann::json& e : v.get_ref<const nlohmann::json::array_t&>()) size += expected_text_size(e) + 1;
      return size;
    }
    case nlohmann::json::value_t::object: {
      std::size_t size = 2;
      for (const auto& [name, member] : v.get_ref<const nlohmann::json::object_t&>())
        size += name.size() + 4 + expected_text_size(member);
      return size;
    }
    case nlohmann::json::value_t::binary: return 2 + 4 * v.get_binary().size();
    default: return 24;
  }
}

}  // namespace

ReadableText write_readable_json(const nlohmann::json& v, std::size_t expected_size) {
  ReadableText out;
  out.text.reserve(expected_size > 0 ? expected_size : expected_text_size(v));
  Writer w(out.text);
  w.value(v);
  // Everything the writer puts down besides strings and nesting (escapes, finite numbers in the number
  // rule, null for the rest) the reader accepts. Outside strings the text is ASCII, which is never part
  // of a multi-byte sequence, so the whole text is valid UTF-8 exactly when every string and key is.
  out.readable = w.max_depth() < Reader::kDepthLimit && (!w.wrote_non_ascii() || is_valid_utf8(out.text));
  return out;
}

}  // namespace qm::json
