/*
 * Pull parser for strict JSON over a byte window, which is either the caller's whole text or
 * chunks refilled from a ByteSource; the first fault is thrown with its line and column.
 * Containers are read in a fixed order: begin_nested, next_element or next_key with object_colon
 * until false, end_seq or end_map, end_nested. read_value and skip_value apply that sequence
 * recursively. The steps share the window, scratch_, key_ and the line counters, so a string view
 * from one step may not survive the next.
 */
#include "json/reader.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/utf8.h"
#include "json/escape_scan.h"

namespace qm::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Bytes that end a run of plain string content: the quote, the backslash and control characters.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c >= 0x20 && c != '"' && c != '\\';
  return t;
}
constexpr auto kPlain = make_plain_table();

bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Writes one to four bytes: U+20AC takes the third branch and becomes E2 82 AC. Surrogates are not
// rejected here, so parse_unicode_escape must sort them out first.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::size_t FileByteSource::read_some(char* dst, std::size_t capacity) {
  return std::fread(dst, 1, capacity, file_);
}

std::size_t DescriptorByteSource::read_some(char* dst, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, dst, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted read has transferred nothing and is tried again; a 0 would look like the end
    // of the input to refill.
    if (errno != EINTR) return 0;
  }
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::unsigned_integer: return unexpected_unsigned(u);
    case Kind::signed_integer: return unexpected_signed(i);
    case Kind::floating: return unexpected_float(f);
  }
  return {};
}

Reader::Reader(std::string_view input) : data_(input.data()), len_(input.size()) {}

Reader::Reader(ByteSource& source, std::size_t chunk_size) : source_(&source) {
  // With an empty buffer a read could only return 0, which refill takes for the end of the input.
  buffer_.resize(chunk_size == 0 ? 1 : chunk_size);
  data_ = buffer_.data();
}

// Replaces the window with the next chunk. The old one must be used up, since base_ advances by
// all of len_. Newlines are counted before base_, len_ and the buffer change, because the count
// needs all three. Views into the old chunk are invalid afterwards.
bool Reader::refill() {
  if (source_ == nullptr) return false;
  account_consumed_buffer();
  base_ += len_;
  len_ = source_->read_some(buffer_.data(), buffer_.size());
  data_ = buffer_.data();
  idx_ = 0;
  return len_ > 0;
}

void Reader::account_consumed_buffer() {
  for (std::size_t i = 0; i < len_; ++i) {
    if (data_[i] == '\n') {
      ++lines_before_;
      line_start_ = base_ + i + 1;
    }
  }
}

Position Reader::position_at(std::size_t index) {
  Position p;
  p.line = 1 + lines_before_;
  std::uint64_t start = line_start_;
  const char* nl = data_;
  const char* end = data_ + index;
  while ((nl = static_cast<const char*>(std::memchr(nl, '\n', static_cast<std::size_t>(end - nl))))) {
    ++p.line;
    start = base_ + static_cast<std::uint64_t>(nl - data_) + 1;
    ++nl;
  }
  p.column = base_ + index - start;
  return p;
}

Position Reader::position() { return position_at(idx_); }

// Counts the peeked byte as if consumed, so a bad byte gets the same column whether it was eaten
// first (error) or only looked at (peek_error). At the end of input there is no byte to count.
Position Reader::peek_position() { return peek() >= 0 ? position_at(idx_ + 1) : position_at(idx_); }

DecodeError Reader::error(std::string_view message) {
  return DecodeError::at(std::string(message), position());
}

DecodeError Reader::peek_error(std::string_view message) {
  return DecodeError::at(std::string(message), peek_position());
}

int Reader::peek_value_start() {
  for (;;) {
    while (idx_ < len_) {
      const int c = static_cast<unsigned char>(data_[idx_]);
      if (!is_ws(c)) return c;
      ++idx_;
    }
    if (!refill()) return -1;
  }
}

// The caller has already eaten the first letter. Each byte is eaten before it is compared, so nulx
// is reported at the x.
void Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = peek();
    if (c < 0) throw error(kEofValue);
    eat();
    if (c != static_cast<unsigned char>(expected)) throw error("expected ident");
  }
}

// Checks the grammar byte by byte while copying the text into number_, because a number may
// straddle two chunks and std::from_chars needs it in one piece. Integers that fit are taken from
// significand instead.
Number Reader::parse_number() {
  number_.clear();
  bool positive = true;
  if (peek() == '-') {
    eat();
    positive = false;
    number_ += '-';
  }
  int c = peek();
  if (c < 0) throw error(kEofValue);
  eat();
  bool is_float = false;
  bool zero_significand = true;
  std::uint64_t significand = 0;
  if (c == '0') {
    number_ += '0';
    if (is_ascii_digit(peek())) throw peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    number_ += static_cast<char>(c);
    zero_significand = false;
    significand = static_cast<std::uint64_t>(c - '0');
    // The limit is tested before multiplying: after 1844674407370955161 a digit 5 still fits in 64
    // bits, while a 6 lowers the bound by one and switches to floating point. From then on only
    // the text grows.
    while (is_ascii_digit(c = peek())) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Integers beyond 64 bits are read as floating-point numbers.
      if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
      if (!is_float) significand = significand * 10 + digit;
      number_ += static_cast<char>(c);
      eat();
    }
  } else {
    throw error("invalid number");
  }
  if (peek() == '.') {
    eat();
    number_ += '.';
    is_float = true;
    int fraction_digits = 0;
    while (is_ascii_digit(c = peek())) {
      if (c != '0') zero_significand = false;
      number_ += static_cast<char>(c);
      eat();
      ++fraction_digits;
    }
    if (fraction_digits == 0) throw peek_error(peek() >= 0 ? "invalid number" : kEofValue);
  }
  c = peek();
  if (c == 'e' || c == 'E') {
    eat();
    number_ += 'e';
    is_float = true;
    bool positive_exp = true;
    c = peek();
    if (c == '+' || c == '-') {
      positive_exp = c == '+';
      number_ += static_cast<char>(c);
      eat();
    }
    c = peek();
    if (c < 0) throw error(kEofValue);
    eat();
    if (!is_ascii_digit(c)) throw error("invalid number");
    std::int32_t exp = c - '0';
    number_ += static_cast<char>(c);
    while (is_ascii_digit(c = peek())) {
      eat();
      const int digit = c - '0';
      if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        // An exponent beyond 32 bits: infinite unless the value is zero or the exponent negative.
        if (!zero_significand && positive_exp) throw error("number out of range");
        while (is_ascii_digit(peek())) eat();
        Number n;
        n.kind = Number::Kind::floating;
        n.f = positive ? 0.0 : -0.0;
        return n;
      }
      exp = exp * 10 + digit;
      number_ += static_cast<char>(c);
    }
  }
  Number n;
  if (!is_float) {
    if (positive) {
      n.kind = Number::Kind::unsigned_integer;
      n.u = significand;
    } else if (significand == 0) {
      n.kind = Number::Kind::floating;  // "-0" is a float
      n.f = -0.0;
    } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::Kind::signed_integer;
      // Unsigned subtraction wraps, so -9223372036854775808 needs no case of its own: 0 - 2^63 is
      // again 2^63, which converts to the smallest int64.
      n.i = static_cast<std::int64_t>(0 - significand);
    } else {
      n.kind = Number::Kind::floating;
      n.f = -static_cast<double>(significand);
    }
    return n;
  }
  n.kind = Number::Kind::floating;
  const char* first = number_.data();
  const char* last = number_.data() + number_.size();
  const auto res = std::from_chars(first, last, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    if (zero_significand) {
      n.f = positive ? 0.0 : -0.0;
      return n;
    }
    // Decide between overflow and underflow from the decimal magnitude of the text.
    std::string_view t(number_);
    if (!positive) t.remove_prefix(1);
    const auto e_pos = t.find('e');
    const std::string_view mant = t.substr(0, e_pos);
    long long exp10 = 0;
    if (e_pos != std::string_view::npos) {
      std::string_view ev = t.substr(e_pos + 1);
      // The integer from_chars accepts no leading plus and would leave exp10 at 0.
      if (!ev.empty() && ev[0] == '+') ev.remove_prefix(1);
      std::from_chars(ev.data(), ev.data() + ev.size(), exp10);
    }
    const auto dot = mant.find('.');
    const long long int_digits = static_cast<long long>(dot == std::string_view::npos ? mant.size() : dot);
    long long k = 0;  // index of the first non-zero digit among all mantissa digits
    for (char d : mant) {
      if (d == '.') continue;
      if (d != '0') break;
      ++k;
    }
    // The sum is the decimal exponent of the first non-zero digit. 1e400 gives 1 - 0 - 1 + 400 =
    // 400, an overflow; 0.001e-400 gives 1 - 3 - 1 - 400 = -403, an underflow that becomes a
    // signed zero.
    if (int_digits - k - 1 + exp10 >= 0) throw error("number out of range");
    n.f = positive ? 0.0 : -0.0;
  } else if (std::isinf(n.f)) {
    throw error("number out of range");
  }
  return n;
}

int Reader::next_or_eof_in_string() {
  const int c = peek();
  if (c < 0) throw error(kEofString);
  eat();
  return c;
}

// All four bytes are read before any is judged, so a bad digit is reported at the fourth byte, not
// at the digit itself.
std::uint16_t Reader::decode_hex_escape() {
  unsigned char d[4];
  for (auto& b : d) {
    const int c = peek();
    if (c < 0) throw error(kEofString);
    eat();
    b = static_cast<unsigned char>(c);
  }
  int v = 0;
  for (unsigned char b : d) {
    const int h = hex_digit_value(b);
    if (h < 0) throw error("invalid escape");
    v = (v << 4) | h;
  }
  return static_cast<std::uint16_t>(v);
}

void Reader::parse_unicode_escape() {
  const std::uint16_t n = decode_hex_escape();
  if (n >= 0xDC00 && n <= 0xDFFF) throw error("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    append_code_point(scratch_, n);
    return;
  }
  if (next_or_eof_in_string() != '\\') throw error("unexpected end of hex escape");
  if (next_or_eof_in_string() != 'u') throw error("unexpected end of hex escape");
  const std::uint16_t n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) throw error("lone leading surrogate in hex escape");
  // Each half carries ten bits: D83D and DE00 give (0x3D << 10) | 0x200 = 0xF600, and adding
  // 0x10000 makes U+1F600.
  const std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  append_code_point(scratch_, cp);
}

void Reader::parse_escape() {
  const int c = next_or_eof_in_string();
  switch (c) {
    case '"': scratch_ += '"'; break;
    case '\\': scratch_ += '\\'; break;
    case '/': scratch_ += '/'; break;
    case 'b': scratch_ += '\b'; break;
    case 'f': scratch_ += '\f'; break;
    case 'n': scratch_ += '\n'; break;
    case 'r': scratch_ += '\r'; break;
    case 't': scratch_ += '\t'; break;
    case 'u': parse_unicode_escape(); break;
    default: throw error("invalid escape");
  }
}

// The opening quote must be the next byte. A string without escapes that ends inside the window is
// returned as a view of the window; otherwise its pieces are gathered in scratch_. Either view
// lasts only until the next refill or parse_string, so callers copy what they keep.
std::string_view Reader::parse_string() {
  eat();  // the opening quote
  bool copied = false;
  bool non_ascii = false;
  std::size_t start = idx_;
  scratch_.clear();
  for (;;) {
    // Long runs of plain bytes are passed over sixteen bytes at a time (a Base64 body of several MiB is
    // one such run), then a word at a time, then byte by byte up to the end.
    while (idx_ + 16 <= len_) {
      const BlockScan block = scan_block16(data_ + idx_);
      if (block.stops != 0) {
        // The plain bytes before the first stop are passed over here; the stop itself below.
        const std::uint32_t before = (block.stops & -block.stops) - 1;
        // Bytes after the first stop are scanned later or lie beyond the string, so their bits are
        // masked off: stops 0b101000 gives the mask 0b111 and an advance of three bytes.
        non_ascii |= (block.non_ascii & before) != 0;
        idx_ += static_cast<std::size_t>(__builtin_ctz(block.stops));
        break;
      }
      non_ascii |= block.non_ascii != 0;
      idx_ += 16;
    }
    while (idx_ + 8 <= len_) {
      std::uint64_t word;
      std::memcpy(&word, data_ + idx_, sizeof word);
      if (word_ends_plain_run(word)) break;
      non_ascii |= word_has_non_ascii(word);
      idx_ += 8;
    }
    while (idx_ < len_) {
      const auto c = static_cast<unsigned char>(data_[idx_]);
      if (!kPlain[c]) break;
      non_ascii |= c >= 0x80;
      ++idx_;
    }
    if (idx_ == len_) {
      // The run must be saved before refill overwrites the buffer. A UTF-8 sequence cut by the
      // chunk border is joined again in scratch_, which is why validity is checked only at the
      // closing quote.
      scratch_.append(data_ + start, idx_ - start);
      copied = true;
      if (!refill()) throw error(kEofString);
      start = idx_;
      continue;
    }
    const char c = data_[idx_];
    if (c == '"') {
      std::string_view out;
      if (copied) {
        scratch_.append(data_ + start, idx_ - start);
        out = scratch_;
      } else {
        out = std::string_view(data_ + start, idx_ - start);
      }
      ++idx_;
      // Escapes only ever produce well-formed UTF-8; raw bytes are checked here.
      if (non_ascii && !is_valid_utf8(out)) throw error("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      scratch_.append(data_ + start, idx_ - start);
      copied = true;
      ++idx_;
      parse_escape();
      start = idx_;
      continue;
    }
    ++idx_;
    throw error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Throws when the counter reaches 0, so a starting value of n admits n - 1 open containers and
// bounds the recursion of read_value and skip_value. The caller pairs it with end_nested.
void Reader::begin_nested() {
  if (--remaining_depth_ == 0) throw peek_error("recursion limit exceeded");
  eat();
}

// Returns true with the reader at an element, or false with the closing bracket left for end_seq.
// The caller starts with first set to true. [1 2] fails for the missing comma and [1,] as a
// trailing comma, while [,1] passes here and fails when the value is read.
bool Reader::next_element(bool& first) {
  int c = peek_value_start();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_value_start();
  } else if (c >= 0) {
    if (!first) throw peek_error("expected `,` or `]`");
    first = false;
  } else {
    throw peek_error("EOF while parsing a list");
  }
  if (c == ']') throw peek_error("trailing comma");
  if (c < 0) throw peek_error(kEofValue);
  return true;
}

bool Reader::next_key(bool& first) {
  int c = peek_value_start();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_value_start();
  } else if (c >= 0) {
    if (!first) throw peek_error("expected `,` or `}`");
    first = false;
  } else {
    throw peek_error("EOF while parsing an object");
  }
  if (c == '"') {
    // Copied because parsing the member's value may reuse the memory the view points into.
    key_.assign(parse_string());
    return true;
  }
  if (c == '}') throw peek_error("trailing comma");
  if (c < 0) throw peek_error(kEofValue);
  throw peek_error("key must be a string");
}

void Reader::object_colon() {
  const int c = peek_value_start();
  if (c == ':') {
    eat();
    return;
  }
  throw peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

// After next_element returned false only the first branch applies. The others serve a caller that
// stops earlier: with one element read, [1,2] is trailing characters and [1,] a trailing comma.
void Reader::end_seq() {
  int c = peek_value_start();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    c = peek_value_start();
    throw peek_error(c == ']' ? "trailing comma" : "trailing characters");
  }
  throw peek_error(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

void Reader::end_map() {
  const int c = peek_value_start();
  if (c == '}') {
    eat();
    return;
  }
  if (c == ',') throw peek_error("trailing comma");
  throw peek_error(c < 0 ? "EOF while parsing an object" : "trailing characters");
}

// Whitespace must already be skipped, since peek() does not pass over it. A scalar is consumed
// because the message describes its value, and a malformed one throws its own syntax error; an
// array or object is left unread.
DecodeError Reader::invalid_type_here(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case 'n': eat(); parse_ident("ull"); found = unexpected_null(); break;
    case 't': eat(); parse_ident("rue"); found = unexpected_bool(true); break;
    case 'f': eat(); parse_ident("alse"); found = unexpected_bool(false); break;
    case '"': found = unexpected_string(parse_string()); break;
    case '[': found = kUnexpectedSeq; break;
    case '{': found = kUnexpectedMap; break;
    default:
      if (c == '-' || is_ascii_digit(c)) {
        found = parse_number().describe();
        break;
      }
      return peek_error("expected value");
  }
  DecodeError e = invalid_type(found, expected);
  fix_position(e);
  return e;
}

template <class J>
J Reader::read_value() {
  const int c = peek_value_start();
  switch (c) {
    case -1: throw peek_error(kEofValue);
    case 'n': eat(); parse_ident("ull"); return J(nullptr);
    case 't': eat(); parse_ident("rue"); return J(true);
    case 'f': eat(); parse_ident("alse"); return J(false);
    case '"': return J(std::string(parse_string()));
    case '[': {
      begin_nested();
      J arr = J::array();
      for (bool first = true; next_element(first);) arr.push_back(read_value<J>());
      end_seq();
      end_nested();
      return arr;
    }
    case '{': {
      begin_nested();
      J obj = J::object();
      for (bool first = true; next_key(first);) {
        // A nested object overwrites key_ while its own members are read, so the name is kept in a
        // local.
        std::string name = key_;
        object_colon();
        // A repeated name replaces the earlier value: {"a":1,"a":2} yields 2 for a.
        obj[std::move(name)] = read_value<J>();
      }
      end_map();
      end_nested();
      return obj;
    }
    default:
      if (c == '-' || is_ascii_digit(c)) {
        const Number n = parse_number();
        switch (n.kind) {
          case Number::Kind::unsigned_integer: return J(n.u);
          case Number::Kind::signed_integer: return J(n.i);
          case Number::Kind::floating: return J(n.f);
        }
      }
      throw peek_error("expected value");
  }
}

// The template body is visible only in this translation unit, so another value type needs its own
// instantiation here.
template nlohmann::json Reader::read_value<nlohmann::json>();
template nlohmann::ordered_json Reader::read_value<nlohmann::ordered_json>();

// Makes the same checks as read_value, including UTF-8, number range and depth, but builds
// nothing; an ignored member can still fail the whole text.
void Reader::skip_value() {
  const int c = peek_value_start();
  switch (c) {
    case -1: throw peek_error(kEofValue);
    case 'n': eat(); parse_ident("ull"); return;
    case 't': eat(); parse_ident("rue"); return;
    case 'f': eat(); parse_ident("alse"); return;
    case '"': parse_string(); return;
    case '[':
      begin_nested();
      for (bool first = true; next_element(first);) skip_value();
      end_seq();
      end_nested();
      return;
    case '{':
      begin_nested();
      for (bool first = true; next_key(first);) {
        object_colon();
        skip_value();
      }
      end_map();
      end_nested();
      return;
    default:
      if (c == '-' || is_ascii_digit(c)) {
        parse_number();
        return;
      }
      throw peek_error("expected value");
  }
}

// Called after the top-level value. Without it the text 1 2 would pass as 1; trailing whitespace
// is accepted.
void Reader::finish() {
  if (peek_value_start() >= 0) throw peek_error("trailing characters");
}

}  // namespace qm::json
