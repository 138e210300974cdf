// The three input paths of record decoding, each a "source" that reads one value at its position and
// fails in its own path's way (decode.h walks records over them):
//   ValueSource    an in-memory nlohmann::json (IPC arguments): object members in ascending name order,
//                  no positions, surplus array elements "invalid length N, expected fewer elements in array";
//   TextSource     a Reader over JSON text: document order, repeated members seen, every error positioned,
//                  surplus elements "trailing characters";
//   ContentSource  buffered Content (the rest of a tagged union): document order, no positions, surplus
//                  elements "invalid length N, expected M elements in sequence"; tags may be variant indexes.
// Every source offers the same operations (decode_string, decode_int, decode_record, decode_tagged, …) so
// one walk serves all three. Sources borrow their input, which must outlive them; one thread at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/content.h"
#include "json/decode_error.h"
#include "json/reader.h"
#include "json/record.h"

namespace qm::json {

namespace detail {

// Lists and maps reserve ahead only what fits into 1 MiB of element storage.
inline constexpr std::size_t kMaxPreallocBytes = 1 << 20;
template <class E>
std::size_t capped_reserve(std::size_t announced) {
  return std::min(announced, kMaxPreallocBytes / std::max<std::size_t>(sizeof(E), 1));
}

std::string describe_value(const nlohmann::json& v);

// An integer of kind I from a classified number, or the kind's value/type error.
template <class I>
I integer_from(Number::Kind kind, std::uint64_t u, std::int64_t i, double f, std::string_view name) {
  switch (kind) {
    case Number::Kind::floating: throw invalid_type(unexpected_float(f), name);
    case Number::Kind::unsigned_integer:
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw invalid_value(unexpected_unsigned(u), name);
      return static_cast<I>(u);
    case Number::Kind::signed_integer:
      if constexpr (std::is_unsigned_v<I>) {
        throw invalid_value(unexpected_signed(i), name);
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          throw invalid_value(unexpected_signed(i), name);
        return static_cast<I>(i);
      }
  }
  return I{};
}

inline double float_from(Number::Kind kind, std::uint64_t u, std::int64_t i, double f) {
  switch (kind) {
    case Number::Kind::floating: return f;
    case Number::Kind::unsigned_integer: return static_cast<double>(u);
    case Number::Kind::signed_integer: return static_cast<double>(i);
  }
  return f;
}

inline std::size_t match_name(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return k;
  throw unknown_variant(name, names);
}

// "\"type\" or \"value\"": the keys an adjacently tagged object may hold.
std::string fmt_adjacent_keys(std::string_view tag_key, std::string_view content_key);

struct TagAndRest {
  std::size_t index = 0;
  Content rest;
};

}  // namespace detail

// ---- the parsed-value path ------------------------------------------------------------------------------
struct ValueMapAccess;
struct ValueSeqAccess;

class ValueSource {
 public:
  explicit ValueSource(const nlohmann::json& v) : v_(&v) {}
  explicit ValueSource(const nlohmann::json* v) : v_(v) {}

  void decode_string(std::string& out) {
    if (!v_->is_string()) throw invalid_type(detail::describe_value(*v_), "a string");
    out = v_->get_ref<const std::string&>();
  }
  bool decode_bool() {
    if (!v_->is_boolean()) throw invalid_type(detail::describe_value(*v_), "a boolean");
    return v_->get<bool>();
  }
  template <class I>
  I decode_int(std::string_view name) {
    using T = nlohmann::json::value_t;
    switch (v_->type()) {
      case T::number_unsigned:
        return detail::integer_from<I>(Number::Kind::unsigned_integer, v_->get<std::uint64_t>(), 0, 0, name);
      case T::number_integer: {
        const auto n = v_->get<std::int64_t>();
        return n < 0 ? detail::integer_from<I>(Number::Kind::signed_integer, 0, n, 0, name)
                     : detail::integer_from<I>(Number::Kind::unsigned_integer, static_cast<std::uint64_t>(n), 0, 0, name);
      }
      case T::number_float: return detail::integer_from<I>(Number::Kind::floating, 0, 0, v_->get<double>(), name);
      default: throw invalid_type(detail::describe_value(*v_), name);
    }
  }
  double decode_f64() {
    if (!v_->is_number()) throw invalid_type(detail::describe_value(*v_), "f64");
    return v_->get<double>();
  }
  void decode_any(nlohmann::json& out) { out = *v_; }
  bool take_null() { return v_->is_null(); }
  Content to_content() { return content_from_value(*v_); }

  template <class Reserve, class Each>
  void decode_seq(Reserve&& reserve, Each&& each) {
    if (!v_->is_array()) throw invalid_type(detail::describe_value(*v_), "a sequence");
    reserve(v_->size());
    for (const auto& e : *v_) {
      ValueSource child(e);
      each(child);
    }
  }
  template <class Reserve, class Each>
  void decode_map(Reserve&& reserve, Each&& each) {
    if (!v_->is_object()) throw invalid_type(detail::describe_value(*v_), "a map");
    reserve(v_->size());
    for (auto it = v_->begin(); it != v_->end(); ++it) {
      ValueSource child(it.value());
      each(std::string(it.key()), child);
    }
  }

  using MapAccess = ValueMapAccess;
  using SeqAccess = ValueSeqAccess;

  template <class OnMap, class OnSeq>
  void decode_record(const Expecting& name, OnMap&& on_map, OnSeq&& on_seq);

  // A text enum: a string naming a value, or {name: null}.
  std::size_t decode_enum(std::span<const std::string_view> names) {
    if (v_->is_string()) return detail::match_name(v_->get_ref<const std::string&>(), names);
    if (v_->is_object()) {
      if (v_->size() != 1) throw invalid_value(kUnexpectedMap, "map with a single key");
      const auto it = v_->begin();
      const std::size_t k = detail::match_name(it.key(), names);
      if (!it.value().is_null()) throw invalid_type(detail::describe_value(it.value()), "unit");
      return k;
    }
    throw invalid_type(detail::describe_value(*v_), "string or map");
  }

  template <class First, class Second>
  void decode_pair(First&& first, Second&& second) {
    if (!v_->is_array()) throw invalid_type(detail::describe_value(*v_), "a tuple of size 2");
    const auto n = v_->size();
    if (n < 1) throw invalid_length(0, "a tuple of size 2");
    ValueSource a((*v_)[0]);
    first(a);
    if (n < 2) throw invalid_length(1, "a tuple of size 2");
    ValueSource b((*v_)[1]);
    second(b);
    if (n > 2) throw invalid_length(n, "fewer elements in array");
  }

  detail::TagAndRest decode_tagged(std::string_view tag_key, std::span<const std::string_view> tags,
                                   const Expecting& union_name);

 private:
  const nlohmann::json* v_;
};

struct ValueMapAccess {
  nlohmann::json::const_iterator it, end;
  bool started = false;
  ValueSource child{static_cast<const nlohmann::json*>(nullptr)};
  bool next_key() {
    if (started) ++it;
    started = true;
    return it != end;
  }
  std::string_view key() const { return it.key(); }
  ValueSource& value() {
    child = ValueSource(it.value());
    return child;
  }
  void skip_value() {}
};
struct ValueSeqAccess {
  const nlohmann::json* arr;
  std::size_t i = 0;
  ValueSource child{static_cast<const nlohmann::json*>(nullptr)};
  bool next() {
    if (i >= arr->size()) return false;
    child = ValueSource((*arr)[i++]);
    return true;
  }
  ValueSource& element() { return child; }
  void finish() {
    if (i < arr->size()) throw invalid_length(arr->size(), "fewer elements in array");
  }
};

template <class OnMap, class OnSeq>
inline void ValueSource::decode_record(const Expecting& name, OnMap&& on_map, OnSeq&& on_seq) {
  if (v_->is_object()) {
    MapAccess m{v_->begin(), v_->end()};
    on_map(m);
  } else if (v_->is_array()) {
    SeqAccess s{v_};
    on_seq(s);
    s.finish();
  } else {
    throw invalid_type(detail::describe_value(*v_), name.str());
  }
}

// ---- the buffered-content path ------------------------------------------------------------------------
struct ContentMapAccess;
struct ContentSeqAccess;

class ContentSource {
 public:
  explicit ContentSource(const Content& c) : c_(&c) {}
  explicit ContentSource(const Content* c) : c_(c) {}
  const Content& content() const { return *c_; }

  void decode_string(std::string& out) {
    if (c_->kind != Content::Kind::text) throw invalid_type(c_->describe(), "a string");
    out = c_->text;
  }
  bool decode_bool() {
    if (c_->kind != Content::Kind::boolean) throw invalid_type(c_->describe(), "a boolean");
    return c_->boolean;
  }
  template <class I>
  I decode_int(std::string_view name) {
    switch (c_->kind) {
      case Content::Kind::unsigned_integer:
        return detail::integer_from<I>(Number::Kind::unsigned_integer, c_->u, 0, 0, name);
      case Content::Kind::signed_integer:
        return detail::integer_from<I>(Number::Kind::signed_integer, 0, c_->i, 0, name);
      case Content::Kind::floating: return detail::integer_from<I>(Number::Kind::floating, 0, 0, c_->f, name);
      default: throw invalid_type(c_->describe(), name);
    }
  }
  double decode_f64() {
    switch (c_->kind) {
      case Content::Kind::unsigned_integer: return static_cast<double>(c_->u);
      case Content::Kind::signed_integer: return static_cast<double>(c_->i);
      case Content::Kind::floating: return c_->f;
      default: throw invalid_type(c_->describe(), "f64");
    }
  }
  void decode_any(nlohmann::json& out);
  bool take_null() { return c_->kind == Content::Kind::unit; }
  Content to_content() { return *c_; }

  template <class Reserve, class Each>
  void decode_seq(Reserve&& reserve, Each&& each) {
    if (c_->kind != Content::Kind::seq) throw invalid_type(c_->describe(), "a sequence");
    reserve(c_->seq.size());
    for (const auto& e : c_->seq) {
      ContentSource child(e);
      each(child);
    }
  }
  template <class Reserve, class Each>
  void decode_map(Reserve&& reserve, Each&& each) {
    if (c_->kind != Content::Kind::map) throw invalid_type(c_->describe(), "a map");
    reserve(c_->map.size());
    for (const auto& e : c_->map) {
      ContentSource child(e.value);
      each(std::string(e.key), child);
    }
  }

  using MapAccess = ContentMapAccess;
  using SeqAccess = ContentSeqAccess;

  template <class OnMap, class OnSeq>
  void decode_record(const Expecting& name, OnMap&& on_map, OnSeq&& on_seq);

  // The rest of a unit variant: members are dropped, array elements refused.
  void decode_unit_variant(const Expecting& name) {
    if (c_->kind == Content::Kind::map) return;
    if (c_->kind == Content::Kind::seq) {
      if (!c_->seq.empty()) throw invalid_length(c_->seq.size(), "0 elements in sequence");
      return;
    }
    throw invalid_type(c_->describe(), name.str());
  }

  std::size_t decode_enum(std::span<const std::string_view> names) {
    if (c_->kind == Content::Kind::text) return detail::match_name(c_->text, names);
    if (c_->kind == Content::Kind::map) {
      if (c_->map.size() != 1) throw invalid_value(kUnexpectedMap, "map with a single key");
      const std::size_t k = detail::match_name(c_->map[0].key, names);
      const Content& v = c_->map[0].value;
      // On this path an empty object counts as null.
      if (v.kind != Content::Kind::unit && !(v.kind == Content::Kind::map && v.map.empty()))
        throw invalid_type(v.describe(), "unit");
      return k;
    }
    throw invalid_type(c_->describe(), "string or map");
  }

  template <class First, class Second>
  void decode_pair(First&& first, Second&& second) {
    if (c_->kind != Content::Kind::seq) throw invalid_type(c_->describe(), "a tuple of size 2");
    const auto n = c_->seq.size();
    if (n < 1) throw invalid_length(0, "a tuple of size 2");
    ContentSource a(c_->seq[0]);
    first(a);
    if (n < 2) throw invalid_length(1, "a tuple of size 2");
    ContentSource b(c_->seq[1]);
    second(b);
    if (n > 2) throw invalid_length(n, elements_in_sequence(2));
  }

  detail::TagAndRest decode_tagged(std::string_view tag_key, std::span<const std::string_view> tags,
                                   const Expecting& union_name);

 private:
  const Content* c_;
};

struct ContentMapAccess {
  const std::vector<ContentEntry>* entries;
  std::size_t i = 0;
  bool started = false;
  ContentSource child{static_cast<const Content*>(nullptr)};
  bool next_key() {
    if (started) ++i;
    started = true;
    return i < entries->size();
  }
  std::string_view key() const { return (*entries)[i].key; }
  ContentSource& value() {
    child = ContentSource((*entries)[i].value);
    return child;
  }
  void skip_value() {}
};
struct ContentSeqAccess {
  const std::vector<Content>* items;
  std::size_t i = 0;
  ContentSource child{static_cast<const Content*>(nullptr)};
  bool next() {
    if (i >= items->size()) return false;
    child = ContentSource((*items)[i++]);
    return true;
  }
  ContentSource& element() { return child; }
  void finish() {
    if (i < items->size()) throw invalid_length(items->size(), elements_in_sequence(i));
  }
};

template <class OnMap, class OnSeq>
inline void ContentSource::decode_record(const Expecting& name, OnMap&& on_map, OnSeq&& on_seq) {
  if (c_->kind == Content::Kind::map) {
    MapAccess m{&c_->map};
    on_map(m);
  } else if (c_->kind == Content::Kind::seq) {
    SeqAccess s{&c_->seq};
    on_seq(s);
    s.finish();
  } else {
    throw invalid_type(c_->describe(), name.str());
  }
}

// ---- the JSON-text path -----------------------------------------------------------------------------
struct TextMapAccess;
struct TextSeqAccess;

class TextSource {
 public:
  explicit TextSource(Reader& r) : r_(r) {}
  Reader& reader() { return r_; }

  void decode_string(std::string& out) {
    fixed([&] {
      const int c = start();
      if (c != '"') throw r_.invalid_type_here("a string");
      out.assign(r_.parse_string());
    });
  }
  bool decode_bool() {
    return fixed([&] {
      const int c = start();
      if (c == 't') {
        r_.eat();
        r_.parse_ident("rue");
        return true;
      }
      if (c == 'f') {
        r_.eat();
        r_.parse_ident("alse");
        return false;
      }
      throw r_.invalid_type_here("a boolean");
    });
  }
  template <class I>
  I decode_int(std::string_view name) {
    return fixed([&] {
      const int c = start();
      if (c != '-' && !(c >= '0' && c <= '9')) throw r_.invalid_type_here(name);
      const Number n = r_.parse_number();
      return detail::integer_from<I>(n.kind, n.u, n.i, n.f, name);
    });
  }
  double decode_f64() {
    return fixed([&] {
      const int c = start();
      if (c != '-' && !(c >= '0' && c <= '9')) throw r_.invalid_type_here("f64");
      const Number n = r_.parse_number();
      return detail::float_from(n.kind, n.u, n.i, n.f);
    });
  }
  void decode_any(nlohmann::json& out) { out = r_.read_value<nlohmann::json>(); }
  bool take_null() {
    if (r_.peek_value_start() != 'n') return false;
    r_.eat();
    r_.parse_ident("ull");
    return true;
  }
  Content to_content() { return content_from_json(r_); }

  template <class Reserve, class Each>
  void decode_seq(Reserve&&, Each&& each) {
    const int c = start();
    if (c != '[') throw r_.invalid_type_here("a sequence");
    r_.begin_nested();
    nested_end([&] {
      for (bool first = true; r_.next_element(first);) each(*this);
    }, /*seq=*/true);
  }
  template <class Reserve, class Each>
  void decode_map(Reserve&&, Each&& each) {
    const int c = start();
    if (c != '{') throw r_.invalid_type_here("a map");
    r_.begin_nested();
    nested_end([&] {
      for (bool first = true; r_.next_key(first);) {
        std::string key(r_.key());
        r_.object_colon();
        each(std::move(key), *this);
      }
    }, /*seq=*/false);
  }

  using MapAccess = TextMapAccess;
  using SeqAccess = TextSeqAccess;

  template <class OnMap, class OnSeq>
  void decode_record(const Expecting& name, OnMap&& on_map, OnSeq&& on_seq);

  std::size_t decode_enum(std::span<const std::string_view> names);

  template <class First, class Second>
  void decode_pair(First&& first, Second&& second) {
    const int c = start();
    if (c != '[') throw r_.invalid_type_here("a tuple of size 2");
    r_.begin_nested();
    nested_end([&] {
      bool f = true;
      if (!r_.next_element(f)) throw invalid_length(0, "a tuple of size 2");
      first(*this);
      if (!r_.next_element(f)) throw invalid_length(1, "a tuple of size 2");
      second(*this);
    }, true);
  }

  detail::TagAndRest decode_tagged(std::string_view tag_key, std::span<const std::string_view> tags,
                                   const Expecting& union_name);

 private:
  // Skips whitespace; the end of the input is "EOF while parsing a value".
  int start() {
    const int c = r_.peek_value_start();
    if (c < 0) throw r_.peek_error("EOF while parsing a value");
    return c;
  }
  // Gives position-less errors of `f` the reader's position.
  template <class F>
  auto fixed(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (DecodeError& e) {
      r_.fix_position(e);
      throw;
    }
  }
  // Runs the body of an array or object after its opening bracket, then consumes the closing one. A
  // failure of the body is still given the position after an attempt to close, as the reader's errors are.
  template <class F>
  void nested_end(F&& body, bool seq) {
    try {
      body();
    } catch (DecodeError& e) {
      if (!e.has_position()) {
        try {
          seq ? r_.end_seq() : r_.end_map();
        } catch (const DecodeError&) {
        }
        r_.fix_position(e);
      }
      throw;
    }
    seq ? r_.end_seq() : r_.end_map();
    r_.end_nested();
  }

  Reader& r_;
};

struct TextMapAccess {
  TextSource* src;
  bool first = true;
  bool next_key() { return src->reader().next_key(first); }
  std::string_view key() const { return src->reader().key(); }
  TextSource& value() {
    src->reader().object_colon();
    return *src;
  }
  void skip_value() {
    src->reader().object_colon();
    src->reader().skip_value();
  }
};
struct TextSeqAccess {
  TextSource* src;
  bool first = true;
  bool next() { return src->reader().next_element(first); }
  TextSource& element() { return *src; }
  void finish() {}  // the closing bracket check reports surplus elements as trailing characters
};

template <class OnMap, class OnSeq>
inline void TextSource::decode_record(const Expecting& name, OnMap&& on_map, OnSeq&& on_seq) {
  const int c = start();
  if (c == '{') {
    r_.begin_nested();
    nested_end([&] {
      MapAccess m{this};
      on_map(m);
    }, false);
  } else if (c == '[') {
    r_.begin_nested();
    nested_end([&] {
      SeqAccess s{this};
      on_seq(s);
    }, true);
  } else {
    throw r_.invalid_type_here(name.str());
  }
}

}  // namespace qm::json
