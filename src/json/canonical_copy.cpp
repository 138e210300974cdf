#include "json/canonical_copy.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstring>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/utf8.h"
#include "json/escape_scan.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace qm::json {

namespace {

// Thrown at the first member name that does not sort after the one before it in its object.
struct NamesOutOfOrder {};

// One value from the reader to the writer, step for step as Reader::read_value reads it.
void copy_value(Reader& r, Writer& w) {
  const int c = r.peek_value_start();
  switch (c) {
    case -1: throw r.peek_error("EOF while parsing a value");
    case 'n': r.eat(); r.parse_ident("ull"); w.null(); return;
    case 't': r.eat(); r.parse_ident("rue"); w.boolean(true); return;
    case 'f': r.eat(); r.parse_ident("alse"); w.boolean(false); return;
    case '"': w.string(r.parse_string()); return;
    case '[':
      r.begin_nested();
      w.begin_array();
      for (bool first = true; r.next_element(first);) copy_value(r, w);
      r.end_seq();
      r.end_nested();
      w.end_array();
      return;
    case '{': {
      r.begin_nested();
      w.begin_object();
      std::string previous;
      bool any = false;
      for (bool first = true; r.next_key(first);) {
        // A tree writes its members in ascending byte order and keeps the last of a repeated name.
        if (any && !(previous < r.key())) throw NamesOutOfOrder{};
        any = true;
        previous.assign(r.key());
        w.key(previous);
        r.object_colon();
        copy_value(r, w);
      }
      r.end_map();
      r.end_nested();
      w.end_object();
      return;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        const Number n = r.parse_number();
        switch (n.kind) {
          case Number::Kind::unsigned_integer: w.uint64(n.u); return;
          case Number::Kind::signed_integer: w.int64(n.i); return;
          case Number::Kind::floating: w.f64(n.f); return;
        }
      }
      throw r.peek_error("expected value");
  }
}

// Whether a text (white space around it already trimmed) is spelled exactly as the writer spells the
// value it holds, so that copying it unchanged gives the writer's bytes. The check is strict and cheap:
// anything it is not sure of (white space inside, an escape the writer does not use, a name with an
// escape, an exponent, a number whose spelling it cannot vouch for, an invalid text) answers false, and
// the text then goes through the reader.
class CanonicalCheck {
 public:
  explicit CanonicalCheck(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool whole() { return value(0) && p_ == end_; }

 private:
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '"': return string(nullptr);
      case '[': return array(depth);
      case '{': return object(depth);
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // The reader refuses to open a 128th level.
  static constexpr int kMaxDepth = Reader::kDepthLimit - 1;

  bool array(int depth) {
    if (depth + 1 > kMaxDepth) return false;
    ++p_;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth + 1) || p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(int depth) {
    if (depth + 1 > kMaxDepth) return false;
    ++p_;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string_view previous;
    for (bool first = true;; first = false) {
      std::string_view name;
      if (p_ == end_ || *p_ != '"' || !string(&name)) return false;
      // Names in ascending byte order, none twice: the order a value tree writes them in. A name with an
      // escape would have to be compared unescaped, so it is left to the reader.
      if (!first && !(previous < name)) return false;
      previous = name;
      if (p_ == end_ || *p_++ != ':') return false;
      if (!value(depth + 1) || p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  // A string with only the writer's escapes: \" \\ \b \t \n \f \r and \u00xx (lower-case hex) for
  // the other controls. `name`, when given, receives the content of a string without escapes (and a
  // string with one is refused).
  bool string(std::string_view* name) {
    const char* start = ++p_;
    bool non_ascii = false;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_, sizeof word);
        if (word_ends_plain_run(word)) break;
        non_ascii |= word_has_non_ascii(word);
        p_ += 8;
      }
      // Up to the byte that ends the plain run.
      for (; p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]; ++p_)
        non_ascii |= static_cast<unsigned char>(*p_) >= 0x80;
      if (p_ == end_) return false;
      const char c = *p_;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '"') break;
      if (name != nullptr || !writers_escape()) return false;
    }
    const std::string_view content(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    // The escapes are ASCII and stand between whole characters, so the raw content is valid UTF-8 exactly
    // when the unescaped text is.
    if (non_ascii && !is_valid_utf8(content)) return false;
    if (name != nullptr) *name = content;
    return true;
  }

  // At a backslash: consumes one escape of the writer's, or answers false.
  bool writers_escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"': case '\\': case 'b': case 't': case 'n': case 'f': case 'r': p_ += 2; return true;
      case 'u': break;
      default: return false;
    }
    if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1')) return false;
    const char h = p_[5];
    const int low = is_lower_hex_digit(h) ? hex_digit_value(h) : -1;
    if (low < 0) return false;
    const int code = (p_[4] - '0') * 16 + low;
    if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
    p_ += 6;
    return true;
  }

  // Integers that keep their kind and their digits, and plain decimals of at most 15 significant digits
  // with the writer's fraction: any such decimal reads as a double whose shortest spelling is these very
  // digits (two decimals of 15 digits or fewer never read as the same double), which the writer puts in
  // this plain form for decimal exponents from -5 to 15.
  bool number() {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* int_start = p_;
    if (p_ == end_ || !is_ascii_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_ascii_digit(*p_)) ++p_;
    }
    const auto int_digits = p_ - int_start;
    const bool zero_int = *int_start == '0';
    if (p_ < end_ && (is_ascii_digit(*p_) || *p_ == 'e' || *p_ == 'E')) return false;
    if (p_ == end_ || *p_ != '.') {
      // "-0" reads as a float; the longest texts may leave the 64-bit kinds.
      if (negative) return !zero_int && int_digits <= 18;
      return int_digits <= 19;
    }
    const char* frac = ++p_;
    while (p_ < end_ && is_ascii_digit(*p_)) ++p_;
    const auto frac_digits = p_ - frac;
    if (frac_digits == 0 || (p_ < end_ && (*p_ == 'e' || *p_ == 'E'))) return false;
    if (frac_digits == 1 && *frac == '0') return !zero_int ? int_digits <= 15 : true;  // "n.0", "0.0"
    if (p_[-1] == '0') return false;
    if (!zero_int) return int_digits + frac_digits <= 15;
    auto zeros = 0;
    while (frac[zeros] == '0') ++zeros;
    return zeros <= 4 && frac_digits - zeros <= 15;
  }

  // The bytes a string holds as they are: not a control, the quote or the backslash.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();

  const char* p_;
  const char* end_;
};

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

void append_canonical_json(std::string& out, std::string_view text) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && is_json_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_json_space(trimmed.back())) trimmed.remove_suffix(1);
  if (CanonicalCheck(trimmed).whole()) {
    out += trimmed;
    return;
  }
  const std::size_t mark = out.size();
  try {
    Reader r(text);
    Writer w(out);
    copy_value(r, w);
    r.finish();
  } catch (const NamesOutOfOrder&) {
    out.resize(mark);
    Writer(out).value(parse_json(text));
  } catch (...) {
    out.resize(mark);
    throw;
  }
}

}  // namespace qm::json
