#include "json/readable_text.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/utf8.h"
#include "json/escape_scan.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qm::json {

namespace {

// What a look at the value before writing it learns: whether the strict reader reads the text back,
// and about how long the text is (exact for strings without escapes, a number counted at its longest),
// so that the text of a large value is written into room made once instead of a growing series of
// copies.
struct Survey {
  bool readable = true;
  std::size_t size = 0;
};

// Everything else the writer puts down (escapes, finite numbers in the number rule, null for the rest)
// the reader accepts, so only the nesting and the strings are looked at. `depth` is the number of
// containers around `v`; the walk stops at the reader's limit, so it never goes deeper than that.
void survey(const nlohmann::json& v, int depth, Survey& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      out.size += s.size() + 2;
      if (!is_valid_utf8(s)) out.readable = false;
      return;
    }
    case nlohmann::json::value_t::array:
      if (depth + 1 >= Reader::kDepthLimit) {
        out.readable = false;
        return;
      }
      out.size += 2 + v.size();
      for (const auto& e : v) {
        survey(e, depth + 1, out);
        if (!out.readable) return;
      }
      return;
    case nlohmann::json::value_t::object:
      if (depth + 1 >= Reader::kDepthLimit) {
        out.readable = false;
        return;
      }
      out.size += 2 + v.size();
      for (auto it = v.begin(); it != v.end(); ++it) {
        out.size += it.key().size() + 3;
        if (!is_valid_utf8(it.key())) out.readable = false;
        survey(it.value(), depth + 1, out);
        if (!out.readable) return;
      }
      return;
    case nlohmann::json::value_t::binary:
      out.size += 2 + 4 * v.get_binary().size();
      if (depth + 1 >= Reader::kDepthLimit) out.readable = false;
      return;
    default: out.size += 24; return;
  }
}

}  // namespace

ReadableText write_readable_json(const nlohmann::json& v) {
  Survey found;
  survey(v, 0, found);
  ReadableText out;
  // An unreadable value stops the survey early; its text is written all the same, only not sized.
  if (found.readable) out.text.reserve(found.size);
  Writer(out.text).value(v);
  out.readable = found.readable;
  return out;
}

}  // namespace qm::json
