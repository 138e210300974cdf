#include "json/writer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/escape_scan.h"
#include "json/number_format.h"

namespace qm::json {

namespace {

constexpr std::array<bool, 256> make_needs_escape() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr auto kNeedsEscape = make_needs_escape();

// Whether none of the 32 bytes at `p` needs an escape: long plain stretches, the bulk of most texts,
// are passed over a block at a time with the vector unit where the build has one. Without one no block
// counts as plain and the eight-byte words take them all.
bool block_is_plain([[maybe_unused]] const char* p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  const auto needs_escape = [&](__m128i x) {
    // A byte is at most U+001F when the unsigned minimum with 0x1F leaves it as it is.
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                        _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x));
  };
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  return _mm_movemask_epi8(_mm_or_si128(needs_escape(low), needs_escape(high))) == 0;
#else
  return false;
#endif
}

template <class J>
void write_any(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: w.null(); return;
    case nlohmann::json::value_t::boolean: w.boolean(v.template get<bool>()); return;
    case nlohmann::json::value_t::number_integer: w.int64(v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: w.uint64(v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: w.f64(v.template get<double>()); return;
    case nlohmann::json::value_t::string: w.string(v.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_any(w, e);
      w.end_array();
      return;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_any(w, it.value());
      }
      w.end_object();
      return;
    case nlohmann::json::value_t::binary:
      // Never produced by the engine's reader; written as the array of its bytes.
      w.begin_array();
      for (auto b : v.get_binary()) w.uint64(b);
      w.end_array();
      return;
  }
}

}  // namespace

void append_escaped_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (i + 32 <= s.size() && block_is_plain(s.data() + i)) {
      i += 32;
      continue;
    }
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (!word_ends_plain_run(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i++]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.data() + run, i - 1 - run);
    run = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::int64(std::int64_t v) {
  sep();
  append_int(out_, v);
}

void Writer::uint64(std::uint64_t v) {
  sep();
  append_uint(out_, v);
}

void Writer::f64(double v) {
  sep();
  append_double(out_, v);
}

void Writer::key(std::string_view name) {
  if (pending_comma_) out_ += ',';
  append_escaped_string(out_, name);
  out_ += ':';
  pending_comma_ = false;
}

void Writer::value(const nlohmann::json& v) { write_any(*this, v); }
void Writer::value(const nlohmann::ordered_json& v) { write_any(*this, v); }

std::string write_json(const nlohmann::json& v) {
  std::string out;
  out.reserve(128);
  Writer(out).value(v);
  return out;
}

std::string write_json(const nlohmann::ordered_json& v) {
  std::string out;
  out.reserve(128);
  Writer(out).value(v);
  return out;
}

}  // namespace qm::json
