#include "json/writer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/hex.h"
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

// Writes the escape of one byte that needs one at `d` and answers the end of what it wrote.
char* write_escape(char* d, unsigned char c) {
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
      *d++ = kLowerHexDigits[c >> 4];
      *d++ = kLowerHexDigits[c & 0xF];
  }
  return d;
}

// The last `n` (1 to 7) bytes of a text as the low bytes of a word, the rest filled with a plain byte,
// read without touching memory past the text.
std::uint64_t load_tail(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  std::size_t at = 0;
  if (n & 4) {
    std::uint32_t x;
    std::memcpy(&x, p, sizeof x);
    w = x;
    at = 4;
  }
  if (n & 2) {
    std::uint16_t x;
    std::memcpy(&x, p + at, sizeof x);
    w |= static_cast<std::uint64_t>(x) << (8 * at);
    at += 2;
  }
  if (n & 1) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[at])) << (8 * at);
  return w | (0x6161616161616161ULL << (8 * n));
}

// Writes the escaped form of [p, end) at `d`, which has room for kMaxEscapeBytes per input byte and two
// more, and answers the end of what it wrote. Eight bytes at a time (the last few of a text as one padded
// word): a word is copied whole, and when it holds a byte to escape, only the plain bytes before that byte
// are kept and the byte is escaped; the copy of the rest is written over. A big-endian machine, where the
// word's first byte is not its lowest, takes the bytes one by one. Sets `non_ascii` when a byte outside
// ASCII went by (and leaves it as it was otherwise).
char* write_escaped(char* d, const char* p, const char* const end, bool& non_ascii) {
  std::uint64_t high = 0;  // the high bits of the bytes seen, gathered
#if defined(__SSE2__)
  // Sixteen bytes at a time where the machine has 16-byte vectors, the same way as the words below: the
  // bytes are copied whole, and only those before the first byte to escape are kept. Room for sixteen:
  // with k >= 16 bytes left there are at least 6k.
  while (end - p >= 16) {
    std::memcpy(d, p, 16);
    const BlockScan block = scan_block16(p);
    high |= block.non_ascii;
    const std::uint32_t mask = block.stops;
    if (mask == 0) {
      p += 16;
      d += 16;
      continue;
    }
    const int plain = std::countr_zero(mask);
    p += plain;
    d = write_escape(d + plain, static_cast<unsigned char>(*p++));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (p < end) {
      const std::size_t left = static_cast<std::size_t>(end - p);
      std::uint64_t word;
      std::size_t n = 8;
      if (left >= 8) {
        std::memcpy(&word, p, sizeof word);
      } else {
        n = left;
        word = load_tail(p, n);
      }
      // Room for eight: with k bytes left there are at least 6k + 2 >= 8.
      std::memcpy(d, &word, sizeof word);
      const std::uint64_t ends = plain_run_end_mask(word);
      // Bytes past an escaped one are looked at again with the next word; the padding is ASCII.
      high |= word & 0x8080808080808080ULL;
      if (ends == 0) {
        p += n;
        d += n;
        continue;
      }
      // The lowest flagged byte is a true one, and the padding is plain, so it lies within the n.
      const std::size_t plain = static_cast<std::size_t>(std::countr_zero(ends)) / 8;
      p += plain;
      d = write_escape(d + plain, static_cast<unsigned char>(*p++));
    }
  } else {
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p++);
      high |= c & 0x80;
      if (kNeedsEscape[c]) d = write_escape(d, c);
      else *d++ = static_cast<char>(c);
    }
  }
  if (high != 0) non_ascii = true;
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
    // The containers are walked as themselves: nlohmann's iterators cost a type dispatch per step.
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const J& e : v.template get_ref<const typename J::array_t&>()) write_any(w, e);
      w.end_array();
      return;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (const auto& [name, member] : v.template get_ref<const typename J::object_t&>()) {
        w.key(name);
        write_any(w, member);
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

// Appends `before` (when not NUL), `s` escaped in quotes, and `after` (when not NUL). A chunk at a time,
// written in place into room for its longest escaped form, so that the common bytes cost neither a
// capacity check nor a copy of their own; the quotes and the separators around them go into the first
// and the last chunk's room rather than one append each. Answers whether `s` held a byte outside ASCII.
bool append_quoted(std::string& out, char before, std::string_view s, char after) {
  bool non_ascii = false;
  const char* p = s.data();
  const char* const end = p + s.size();
  bool first = true;
  do {
    const char* const stop = end - p > kEscapeChunk ? p + kEscapeChunk : end;
    const bool last = stop == end;
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + kMaxEscapeBytes * static_cast<std::size_t>(stop - p) + 4,
                             [&](char* buf, std::size_t) {
                               char* d = buf + at;
                               if (first) {
                                 if (before != '\0') *d++ = before;
                                 *d++ = '"';
                               }
                               d = write_escaped(d, p, stop, non_ascii);
                               if (last) {
                                 *d++ = '"';
                                 if (after != '\0') *d++ = after;
                               }
                               return d - buf;
                             });
    p = stop;
    first = false;
  } while (p < end);
  return non_ascii;
}

}  // namespace

void append_escaped_string(std::string& out, std::string_view s) { append_quoted(out, '\0', s, '\0'); }

void Writer::string(std::string_view v) {
  sep();
  if (append_quoted(out_, '\0', v, '\0')) non_ascii_ = true;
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
  if (append_quoted(out_, pending_comma_ ? ',' : '\0', name, ':')) non_ascii_ = true;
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
