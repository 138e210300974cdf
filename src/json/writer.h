// Writer: the compact JSON writer of the engine. Records are written member by member in declaration
// order straight into a growing text (no tree in between); JSON values are written with the keys of a
// nlohmann::json object in ascending byte order (an ordered_json keeps its insertion order). Strings get
// exactly the escapes of the record-encoding rule and numbers the rule of number_format.h, so the same
// input always gives the same bytes: these texts are hashed into revisions and digests.
//
// A Writer appends to a string owned by the caller, which must outlive it; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm::json {

// Appends `s` as a JSON string: '"' and '\' escaped with a backslash, \b \t \n \f \r for those controls,
// every other character below U+0020 as \u00xx (lower-case hex); everything else, '/' and U+007F and all
// non-ASCII included, as its UTF-8 bytes.
void append_escaped_string(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null() { sep(); out_ += "null"; }
  void boolean(bool v) { sep(); out_ += v ? "true" : "false"; }
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  void f64(double v);  // null when not finite
  void string(std::string_view v);
  // JSON text copied unchanged as the next value; the caller vouches that it is one valid JSON value.
  // Its bytes are not looked at, so it counts as holding one outside ASCII (wrote_non_ascii) unless the
  // caller vouches for that too (`ascii`).
  void raw(std::string_view json_text, bool ascii = false) {
    sep();
    out_ += json_text;
    if (!ascii) non_ascii_ = true;
  }

  void begin_object() { sep(); out_ += '{'; pending_comma_ = false; enter(); }
  void key(std::string_view name);
  void end_object() { out_ += '}'; pending_comma_ = true; --depth_; }
  void begin_array() { sep(); out_ += '['; pending_comma_ = false; enter(); }
  void end_array() { out_ += ']'; pending_comma_ = true; --depth_; }

  // Any JSON value: integers stay integers (nlohmann's signed and unsigned kinds), floats follow the
  // double rule; objects in the container's own order (sorted for nlohmann::json).
  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);

  // What a reader of the text would find hard, learnt while writing it, so that a caller need not walk
  // the value again: the deepest nesting of containers so far (raw texts not counted), and whether a
  // string or key so far held a byte outside ASCII, or a raw text went in (a text without either is valid
  // UTF-8 outright).
  int max_depth() const { return max_depth_; }
  bool wrote_non_ascii() const { return non_ascii_; }

 private:
  void sep() {
    if (pending_comma_) out_ += ',';
    pending_comma_ = true;
  }
  void enter() {
    if (++depth_ > max_depth_) max_depth_ = depth_;
  }
  std::string& out_;
  bool pending_comma_ = false;
  bool non_ascii_ = false;
  int depth_ = 0;
  int max_depth_ = 0;
};

// The compact text of a value, objects with keys in ascending byte order (canonical JSON).
std::string write_json(const nlohmann::json& v);
// The compact text of an ordered value, objects in insertion order.
std::string write_json(const nlohmann::ordered_json& v);

}  // namespace qm::json
