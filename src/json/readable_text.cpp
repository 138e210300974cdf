#include "json/readable_text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/utf8.h"
#include "json/escape_scan.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qm::json {

namespace {

// Whether `s` is UTF-8 as the reader checks it; ASCII text, the common case, is passed a word at a time.
bool reads_as_utf8(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word_has_non_ascii(word)) return is_valid_utf8(s);
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return is_valid_utf8(s);
  return true;
}

// Everything else the writer puts down (escapes, finite numbers in the number rule, null for the rest)
// the reader accepts, so only the nesting and the strings are looked at. `depth` is the number of
// containers around `v`; the walk stops at the reader's limit, so it never goes deeper than that.
bool reads_back(const nlohmann::json& v, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return reads_as_utf8(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      if (depth + 1 >= Reader::kDepthLimit) return false;
      for (const auto& e : v)
        if (!reads_back(e, depth + 1)) return false;
      return true;
    case nlohmann::json::value_t::object:
      if (depth + 1 >= Reader::kDepthLimit) return false;
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!reads_as_utf8(it.key()) || !reads_back(it.value(), depth + 1)) return false;
      return true;
    case nlohmann::json::value_t::binary: return depth + 1 < Reader::kDepthLimit;
    default: return true;
  }
}

}  // namespace

ReadableText write_readable_json(const nlohmann::json& v) {
  ReadableText out;
  out.text = write_json(v);
  out.readable = reads_back(v, 0);
  return out;
}

}  // namespace qm::json
