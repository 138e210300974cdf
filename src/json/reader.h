// Reader: the strict pull reader of JSON text that every decoder of the engine stands on. It reads from
// a whole input in memory or from a ByteSource in chunks (so a large document can be read element by
// element in bounded memory), keeps integers, negative integers and floats apart ("-0" and "1.0" are
// floats), limits nesting to 127 levels, refuses invalid UTF-8 and lone surrogates, and reports every
// failure as a DecodeError in the system's texts with " at line L column C".
//
// A Reader is used by one thread at a time; the input (text or source) must outlive it. String views it
// returns point into its own buffers and stay valid only until the next call on the reader.
//
// Streaming use (one element of a huge top-level array at a time):
//   Reader r(source);
//   if (r.peek_value_start() != '[') throw r.invalid_type_here("a sequence");
//   r.begin_nested();
//   for (bool first = true; r.next_element(first);) handle(r.read_value<nlohmann::json>());
//   r.end_seq(); r.end_nested(); r.finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/decode_error.h"

namespace qm::json {

// A producer of input bytes for a streaming Reader.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to `capacity` bytes into `dst`; returns how many, 0 only at the end of the input.
  virtual std::size_t read_some(char* dst, std::size_t capacity) = 0;
};

// Reads a C stdio stream; the FILE stays owned by the caller.
class FileByteSource final : public ByteSource {
 public:
  explicit FileByteSource(std::FILE* file) : file_(file) {}
  std::size_t read_some(char* dst, std::size_t capacity) override;

 private:
  std::FILE* file_;
};

// Reads a POSIX descriptor with read(2): answers as soon as some bytes are there, so that a peer on a pipe
// is never kept waiting for a full chunk. An interrupted read is retried; a failing read counts as the
// end of the input. The descriptor stays owned by the caller.
class DescriptorByteSource final : public ByteSource {
 public:
  explicit DescriptorByteSource(int fd) : fd_(fd) {}
  std::size_t read_some(char* dst, std::size_t capacity) override;

 private:
  int fd_;
};

// A number as the reader classified it.
struct Number {
  enum class Kind { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // signed_integer (always negative)
  double f = 0;         // floating
  // "integer `5`", "floating point `1.5`".
  std::string describe() const;
};

class Reader {
 public:
  // Nesting budget of one document: opening the 128th level of arrays and objects fails.
  static constexpr int kDepthLimit = 128;

  // Reads `input` in place.
  explicit Reader(std::string_view input);
  // Reads `source` in chunks of `chunk_size` bytes.
  explicit Reader(ByteSource& source, std::size_t chunk_size = 64 * 1024);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- bytes ------------------------------------------------------------------------------------------
  // The next byte (0..255) without consuming it, or -1 at the end of the input.
  int peek() {
    if (idx_ == len_ && !refill()) return -1;
    return static_cast<unsigned char>(data_[idx_]);
  }
  // Consumes the byte that peek() returned.
  void eat() { ++idx_; }
  // Skips blank, tab, line feed and carriage return, then peeks.
  int peek_value_start();

  // ---- positions and errors -----------------------------------------------------------------------------
  // After the bytes consumed so far.
  Position position();
  // As if the next byte were consumed too (the end position at the end of the input).
  Position peek_position();
  DecodeError error(std::string_view message);       // at position()
  DecodeError peek_error(std::string_view message);  // at peek_position()
  // Gives a position-less error the current position.
  void fix_position(DecodeError& e) { e.attach_position(position()); }
  // The type error for the value that starts here ("invalid type: integer `5`, expected …"): a scalar is
  // consumed first so that its text can be named; arrays and objects are named without being read; a
  // byte that starts no value gives "expected value". The caller throws the result.
  DecodeError invalid_type_here(std::string_view expected);

  // ---- scalars (each starts at the peeked first byte of the token) --------------------------------------
  // Consumes a literal: the first byte was eaten, `rest` is the remainder ("ull", "rue", "alse").
  void parse_ident(std::string_view rest);
  // At '-' or a digit.
  Number parse_number();
  // At '"': the unescaped, UTF-8-checked text.
  std::string_view parse_string();

  // ---- arrays and objects ------------------------------------------------------------------------------
  // At '[' or '{': spends one level of the nesting budget and consumes the bracket.
  void begin_nested();
  // Gives the level back after the closing bracket was consumed.
  void end_nested() { ++remaining_depth_; }
  // Inside an array: true when another element starts at the next byte. `first` starts true.
  bool next_element(bool& first);
  // Inside an object: the next member name, or false at the closing brace. The name is left in key().
  bool next_key(bool& first);
  std::string_view key() const { return key_; }
  // Between a member name and its value.
  void object_colon();
  // Consume the closing bracket or brace; surplus content gives "trailing characters" / "trailing comma".
  void end_seq();
  void end_map();

  // ---- whole values ------------------------------------------------------------------------------------
  // Reads one value into a JSON tree (nlohmann::json or nlohmann::ordered_json). A member name repeated
  // in the text keeps its last value.
  template <class J>
  J read_value();
  // Checks and discards one value.
  void skip_value();
  // The whole-input rule: only whitespace may follow; anything else is "trailing characters".
  void finish();

 private:
  bool refill();
  void account_consumed_buffer();
  Position position_at(std::size_t index);
  void parse_escape();
  void parse_unicode_escape();
  std::uint16_t decode_hex_escape();
  int next_or_eof_in_string();

  const char* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t idx_ = 0;
  ByteSource* source_ = nullptr;
  std::string buffer_;     // streaming buffer
  std::string scratch_;    // unescaped or chunk-spanning strings
  std::string key_;        // the last member name
  std::string number_;     // text of the number being read
  // Position bookkeeping of the bytes before data_[0] (streaming only).
  std::uint64_t base_ = 0;
  std::uint64_t lines_before_ = 0;
  std::uint64_t line_start_ = 0;  // absolute offset where the current line began
  int remaining_depth_ = kDepthLimit;
};

extern template nlohmann::json Reader::read_value<nlohmann::json>();
extern template nlohmann::ordered_json Reader::read_value<nlohmann::ordered_json>();

}  // namespace qm::json
