#include "json/input_paths.h"

#include <fmt/format.h>

namespace qm::json {

namespace detail {

std::string describe_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: return unexpected_null();
    case T::boolean: return unexpected_bool(v.get<bool>());
    case T::number_integer: return unexpected_signed(v.get<std::int64_t>());
    case T::number_unsigned: return unexpected_unsigned(v.get<std::uint64_t>());
    case T::number_float: return unexpected_float(v.get<double>());
    case T::string: return unexpected_string(v.get_ref<const std::string&>());
    case T::array: return std::string(kUnexpectedSeq);
    case T::object: return std::string(kUnexpectedMap);
    case T::binary: return "byte array";
  }
  return {};
}

std::string fmt_adjacent_keys(std::string_view tag_key, std::string_view content_key) {
  return fmt::format("\"{}\" or \"{}\"", tag_key, content_key);
}

}  // namespace detail

// ---- tag searches ---------------------------------------------------------------------------------------

detail::TagAndRest ValueSource::decode_tagged(std::string_view tag_key, std::span<const std::string_view> tags,
                                              const Expecting& union_name) {
  const auto read_tag = [&](const nlohmann::json& v) {
    if (!v.is_string()) throw invalid_type(detail::describe_value(v), "variant identifier");
    return detail::match_name(v.get_ref<const std::string&>(), tags);
  };
  detail::TagAndRest out;
  if (v_->is_object()) {
    bool have_tag = false;
    out.rest.kind = Content::Kind::map;
    out.rest.map.reserve(detail::capped_reserve<ContentEntry>(v_->size()));
    for (auto it = v_->begin(); it != v_->end(); ++it) {
      if (it.key() == tag_key) {
        out.index = read_tag(it.value());  // an in-memory object holds each name once
        have_tag = true;
      } else {
        out.rest.map.push_back({it.key(), content_from_value(it.value())});
      }
    }
    if (!have_tag) throw missing_field(tag_key);
    return out;
  }
  if (v_->is_array()) {
    if (v_->empty()) throw missing_field(tag_key);
    out.index = read_tag((*v_)[0]);
    out.rest.kind = Content::Kind::seq;
    out.rest.seq.reserve(detail::capped_reserve<Content>(v_->size() - 1));
    for (std::size_t i = 1; i < v_->size(); ++i) out.rest.seq.push_back(content_from_value((*v_)[i]));
    return out;
  }
  throw invalid_type(detail::describe_value(*v_), union_name.str());
}

detail::TagAndRest ContentSource::decode_tagged(std::string_view tag_key, std::span<const std::string_view> tags,
                                                const Expecting& union_name) {
  // Inside buffered content a tag may also be given as the variant's index.
  const auto read_tag = [&](const Content& v) -> std::size_t {
    if (v.kind == Content::Kind::text) return detail::match_name(v.text, tags);
    if (v.kind == Content::Kind::unsigned_integer) {
      if (v.u >= tags.size())
        throw invalid_value(unexpected_unsigned(v.u), fmt::format("variant index 0 <= i < {}", tags.size()));
      return static_cast<std::size_t>(v.u);
    }
    throw invalid_type(v.describe(), "variant identifier");
  };
  detail::TagAndRest out;
  if (c_->kind == Content::Kind::map) {
    bool have_tag = false;
    out.rest.kind = Content::Kind::map;
    for (const auto& e : c_->map) {
      if (e.key == tag_key) {
        if (have_tag) throw duplicate_field(tag_key);
        out.index = read_tag(e.value);
        have_tag = true;
      } else {
        out.rest.map.push_back(e);
      }
    }
    if (!have_tag) throw missing_field(tag_key);
    return out;
  }
  if (c_->kind == Content::Kind::seq) {
    if (c_->seq.empty()) throw missing_field(tag_key);
    out.index = read_tag(c_->seq[0]);
    out.rest.kind = Content::Kind::seq;
    out.rest.seq.assign(c_->seq.begin() + 1, c_->seq.end());
    return out;
  }
  throw invalid_type(c_->describe(), union_name.str());
}

void ContentSource::decode_any(nlohmann::json& out) {
  switch (c_->kind) {
    case Content::Kind::unit: out = nullptr; return;
    case Content::Kind::boolean: out = c_->boolean; return;
    case Content::Kind::unsigned_integer: out = c_->u; return;
    case Content::Kind::signed_integer: out = c_->i; return;
    case Content::Kind::floating: out = c_->f; return;
    case Content::Kind::text: out = c_->text; return;
    case Content::Kind::seq: {
      out = nlohmann::json::array();
      for (const auto& e : c_->seq) {
        nlohmann::json v;
        ContentSource(e).decode_any(v);
        out.push_back(std::move(v));
      }
      return;
    }
    case Content::Kind::map: {
      out = nlohmann::json::object();
      for (const auto& e : c_->map) {
        nlohmann::json v;
        ContentSource(e.value).decode_any(v);
        out[e.key] = std::move(v);  // a repeated name keeps its last value
      }
      return;
    }
  }
}

detail::TagAndRest TextSource::decode_tagged(std::string_view tag_key, std::span<const std::string_view> tags,
                                             const Expecting& union_name) {
  const auto read_tag = [&]() -> std::size_t {
    return fixed([&] {
      const int c = start();
      if (c != '"') throw r_.invalid_type_here("variant identifier");
      return detail::match_name(r_.parse_string(), tags);
    });
  };
  detail::TagAndRest out;
  const int c = start();
  if (c == '{') {
    r_.begin_nested();
    out.rest.kind = Content::Kind::map;
    nested_end(
        [&] {
          bool have_tag = false;
          for (bool first = true; r_.next_key(first);) {
            if (r_.key() == tag_key) {
              // A second tag fails as soon as its name is met, before its value is read.
              if (have_tag) throw duplicate_field(tag_key);
              r_.object_colon();
              out.index = read_tag();
              have_tag = true;
            } else {
              std::string key(r_.key());
              r_.object_colon();
              out.rest.map.push_back({std::move(key), content_from_json(r_)});
            }
          }
          if (!have_tag) throw missing_field(tag_key);
        },
        false);
    return out;
  }
  if (c == '[') {
    r_.begin_nested();
    out.rest.kind = Content::Kind::seq;
    nested_end(
        [&] {
          bool first = true;
          if (!r_.next_element(first)) throw missing_field(tag_key);
          out.index = read_tag();
          while (r_.next_element(first)) out.rest.seq.push_back(content_from_json(r_));
        },
        true);
    return out;
  }
  throw r_.invalid_type_here(union_name.str());
}

std::size_t TextSource::decode_enum(std::span<const std::string_view> names) {
  return fixed([&]() -> std::size_t {
    const int c = start();
    if (c == '"') return detail::match_name(r_.parse_string(), names);
    if (c != '{') throw r_.peek_error("expected value");
    // {"name": null}, and nothing else in the object.
    r_.begin_nested();
    const int k = r_.peek_value_start();
    if (k < 0) throw r_.peek_error("EOF while parsing a value");
    if (k == '}' || !(k == '"' || k == '[' || k == '{' || k == '-' || (k >= '0' && k <= '9') || k == 't' ||
                      k == 'f' || k == 'n'))
      throw r_.peek_error("expected value");
    if (k != '"') throw r_.peek_error("key must be a string");
    std::size_t index = 0;
    try {
      index = detail::match_name(r_.parse_string(), names);
    } catch (DecodeError& e) {
      r_.fix_position(e);
      throw;
    }
    r_.object_colon();
    const int v = start();
    if (v == 'n') {
      r_.eat();
      r_.parse_ident("ull");
    } else {
      throw r_.invalid_type_here("unit");
    }
    r_.end_nested();
    const int close = r_.peek_value_start();
    if (close == '}') {
      r_.eat();
      return index;
    }
    throw r_.error(close < 0 ? "EOF while parsing an object" : "expected value");
  });
}

}  // namespace qm::json
