#include "json/content.h"

#include <nlohmann/json.hpp>

#include "json/decode_error.h"
#include "json/reader.h"

namespace qm::json {

std::string Content::describe() const {
  switch (kind) {
    case Kind::unit: return unexpected_null();
    case Kind::boolean: return unexpected_bool(boolean);
    case Kind::unsigned_integer: return unexpected_unsigned(u);
    case Kind::signed_integer: return unexpected_signed(i);
    case Kind::floating: return unexpected_float(f);
    case Kind::text: return unexpected_string(text);
    case Kind::seq: return std::string(kUnexpectedSeq);
    case Kind::map: return std::string(kUnexpectedMap);
  }
  return {};
}

Content content_from_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  Content c;
  switch (v.type()) {
    case T::null:
    case T::discarded: break;
    case T::boolean:
      c.kind = Content::Kind::boolean;
      c.boolean = v.get<bool>();
      break;
    case T::number_integer: {
      const auto n = v.get<std::int64_t>();
      if (n < 0) {
        c.kind = Content::Kind::signed_integer;
        c.i = n;
      } else {
        c.kind = Content::Kind::unsigned_integer;
        c.u = static_cast<std::uint64_t>(n);
      }
      break;
    }
    case T::number_unsigned:
      c.kind = Content::Kind::unsigned_integer;
      c.u = v.get<std::uint64_t>();
      break;
    case T::number_float:
      c.kind = Content::Kind::floating;
      c.f = v.get<double>();
      break;
    case T::string:
      c.kind = Content::Kind::text;
      c.text = v.get_ref<const std::string&>();
      break;
    case T::array:
      c.kind = Content::Kind::seq;
      c.seq.reserve(v.size());
      for (const auto& e : v) c.seq.push_back(content_from_value(e));
      break;
    case T::object:
      c.kind = Content::Kind::map;
      c.map.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) c.map.push_back({it.key(), content_from_value(it.value())});
      break;
    case T::binary:
      c.kind = Content::Kind::seq;
      for (auto b : v.get_binary()) {
        Content e;
        e.kind = Content::Kind::unsigned_integer;
        e.u = b;
        c.seq.push_back(std::move(e));
      }
      break;
  }
  return c;
}

Content content_from_json(Reader& r) {
  Content c;
  const int b = r.peek_value_start();
  switch (b) {
    case -1: throw r.peek_error("EOF while parsing a value");
    case 'n': r.eat(); r.parse_ident("ull"); return c;
    case 't': r.eat(); r.parse_ident("rue"); c.kind = Content::Kind::boolean; c.boolean = true; return c;
    case 'f': r.eat(); r.parse_ident("alse"); c.kind = Content::Kind::boolean; return c;
    case '"':
      c.kind = Content::Kind::text;
      c.text = r.parse_string();
      return c;
    case '[':
      r.begin_nested();
      c.kind = Content::Kind::seq;
      for (bool first = true; r.next_element(first);) c.seq.push_back(content_from_json(r));
      r.end_seq();
      r.end_nested();
      return c;
    case '{':
      r.begin_nested();
      c.kind = Content::Kind::map;
      for (bool first = true; r.next_key(first);) {
        std::string key(r.key());
        r.object_colon();
        c.map.push_back({std::move(key), content_from_json(r)});
      }
      r.end_map();
      r.end_nested();
      return c;
    default:
      if (b == '-' || (b >= '0' && b <= '9')) {
        const Number n = r.parse_number();
        switch (n.kind) {
          case Number::Kind::unsigned_integer: c.kind = Content::Kind::unsigned_integer; c.u = n.u; break;
          case Number::Kind::signed_integer: c.kind = Content::Kind::signed_integer; c.i = n.i; break;
          case Number::Kind::floating: c.kind = Content::Kind::floating; c.f = n.f; break;
        }
        return c;
      }
      throw r.peek_error("expected value");
  }
}

}  // namespace qm::json
