#include "json/writer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <cstddef>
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

// The longest escape of one byte (\u00xx), and the bytes escaped per step of append_escaped_string.
constexpr std::size_t kMaxEscapeBytes = 6;
constexpr std::ptrdiff_t kEscapeChunk = 4096;

#if defined(__SSE2__)
// Whether none of the 16 bytes of `x` is below U+0020, '"' or '\\'. A byte is below U+0020 when its
// unsigned minimum with 0x1F leaves it as it is.
bool block_is_plain(__m128i x) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))) == 0;
}
#endif

// Writes the escaped form of [p, end) at `d`, which has room for kMaxEscapeBytes per input byte, and
// answers the end of what it wrote. Plain bytes are passed sixteen at a time where the vector unit has
// SSE2 and eight at a time otherwise or near the end; within a word that holds a byte to escape, the
// plain bytes before it are passed at once (on a big-endian machine, one by one).
char* write_escaped(char* d, const char* p, const char* const end) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (p < end) {
#if defined(__SSE2__)
    // Long plain texts, the bulk of most replies, pass here; sixteen bytes fit as eight do below.
    while (end - p >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if (!block_is_plain(block)) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), block);
      p += 16;
      d += 16;
    }
    if (p == end) break;
#endif
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // Eight bytes fit: at least 8 * kMaxEscapeBytes are left.
      std::memcpy(d, p, sizeof word);
      const std::uint64_t ends = plain_run_end_mask(word);
      if (ends == 0) {
        p += 8;
        d += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        const int plain = std::countr_zero(ends) / 8;
        p += plain;
        d += plain;
      }
    }
    const auto c = static_cast<unsigned char>(*p++);
    if (!kNeedsEscape[c]) {
      *d++ = static_cast<char>(c);
      continue;
    }
    *d++ = '\\';
    switch (c) {
      case '"': *d++ = '"'; break;
      case '\\': *d++ = '\\'; break;
      case '\b': *d++ = 'b'; break;
      case '\t': *d++ = 't'; break;
      case '\n': *d++ = 'n'; break;
      case '\f': *d++ = 'f'; break;
      case '\r': *d++ = 'r'; break;
      default:
        *d++ = 'u';
        *d++ = '0';
        *d++ = '0';
        *d++ = kHex[c >> 4];
        *d++ = kHex[c & 0xF];
    }
  }
  return d;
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
  const char* p = s.data();
  const char* const end = p + s.size();
  if (end - p <= kEscapeChunk) {
    // Most strings are one chunk or less: written with both quotes in a single step, which matters for
    // the many short keys and ids of a large reply.
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + kMaxEscapeBytes * s.size() + 2, [&](char* buf, std::size_t) {
      char* d = buf + at;
      *d++ = '"';
      d = write_escaped(d, p, end);
      *d++ = '"';
      return d - buf;
    });
    return;
  }
  out += '"';
  while (p < end) {
    // A chunk at a time, written in place into room for its longest escaped form, so that the common
    // bytes cost neither a capacity check nor a copy of their own.
    const char* const stop = end - p > kEscapeChunk ? p + kEscapeChunk : end;
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + kMaxEscapeBytes * static_cast<std::size_t>(stop - p),
                             [&](char* buf, std::size_t) { return write_escaped(buf + at, p, stop) - buf; });
    p = stop;
  }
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
