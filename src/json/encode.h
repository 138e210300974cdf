// Record encoding driven by the descriptions of record.h, on the two paths of the record-encoding rules:
//   encode_json_text<T>(v)   compact JSON text written in one pass: record members in declaration order
//                            (absent optionals as null unless omitted_when_absent), a union's tag member
//                            first, maps and any-JSON values with keys in ascending byte order;
//   encode_json_text_marked<T>(v)
//                            the same text, and whether it holds only ASCII (then valid UTF-8 outright);
//   encode_json_value<T>(v)  a nlohmann::json tree (objects sorted by key whatever the declaration order).
// Numbers follow number_format.h on both paths. Encoding cannot fail for described types.
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace qm::json {

template <class T>
void write_value(Writer& w, const T& v);
template <class T>
nlohmann::json to_json_value(const T& v);

namespace detail {

template <class T, std::size_t... I>
void write_members(Writer& w, const T& v, std::index_sequence<I...>) {
  (
      [&] {
        const auto& m = std::get<I>(kRecord<T>.members);
        const auto& field = v.*(m.ptr);
        if (m.input_only) return;
        if constexpr (is_optional_v<std::remove_cvref_t<decltype(field)>>) {
          if (m.omit_when_absent && !field.has_value()) return;
        }
        w.key(m.name);
        write_value(w, field);
      }(),
      ...);
}

template <class T, std::size_t... I>
void value_members(nlohmann::json& obj, const T& v, std::index_sequence<I...>) {
  (
      [&] {
        const auto& m = std::get<I>(kRecord<T>.members);
        const auto& field = v.*(m.ptr);
        if (m.input_only) return;
        if constexpr (is_optional_v<std::remove_cvref_t<decltype(field)>>) {
          if (m.omit_when_absent && !field.has_value()) return;
        }
        obj[std::string(m.name)] = to_json_value(field);
      }(),
      ...);
}

template <class A>
constexpr bool has_members() {
  if constexpr (DescribedRecord<A>) return !kRecord<A>.unit;
  else return true;
}

template <class M>
std::vector<const typename M::value_type*> sorted_entries(const M& m) {
  std::vector<const typename M::value_type*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace detail

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (HasJsonForm<T>) {
    write_value(w, json_form(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.int64(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.uint64(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    w.raw(v.text, v.ascii);
  } else if constexpr (is_optional_v<T>) {
    if (v) write_value(w, *v);
    else w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else if constexpr (is_string_map<T>::value) {
    w.begin_object();
    for (const auto* e : detail::sorted_entries(v)) {
      w.key(e->first);
      write_value(w, e->second);
    }
    w.end_object();
  } else if constexpr (is_pair<T>::value) {
    w.begin_array();
    write_value(w, v.first);
    write_value(w, v.second);
    w.end_array();
  } else if constexpr (is_tuple<T>::value) {
    w.begin_array();
    std::apply([&](const auto&... e) { (write_value(w, e), ...); }, v);
    w.end_array();
  } else if constexpr (DescribedEnum<T>) {
    w.string(kEnum<T>.names[static_cast<std::size_t>(v)]);
  } else if constexpr (DescribedUnion<T>) {
    constexpr auto& u = kUnion<T>;
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          // By position, not by type: alternatives may share a type (several text-carrying tags).
          w.begin_object();
          w.key(u.tag_key);
          w.string(u.tags[v.index()]);
          if constexpr (detail::has_members<A>()) {
            if constexpr (!u.content_key.empty()) {
              w.key(u.content_key);
              write_value(w, alt);
            } else {
              detail::write_members(w, alt, std::make_index_sequence<kRecord<A>.size>{});
            }
          }
          w.end_object();
        },
        v);
  } else if constexpr (DescribedRecord<T>) {
    w.begin_object();
    detail::write_members(w, v, std::make_index_sequence<kRecord<T>.size>{});
    w.end_object();
  } else {
    static_assert(dependent_false<T>, "no JSON kind for this type");
  }
}

template <class T>
nlohmann::json to_json_value(const T& v) {
  if constexpr (HasJsonForm<T>) {
    return to_json_value(json_form(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (std::is_same_v<T, double>) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return nlohmann::json(v);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return nlohmann::json(std::string(v));
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return parse_json(v.text);
  } else if constexpr (is_optional_v<T>) {
    return v ? to_json_value(*v) : nlohmann::json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& e : v) arr.push_back(to_json_value(e));
    return arr;
  } else if constexpr (is_string_map<T>::value) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, e] : v) obj[k] = to_json_value(e);
    return obj;
  } else if constexpr (is_pair<T>::value) {
    return nlohmann::json::array({to_json_value(v.first), to_json_value(v.second)});
  } else if constexpr (is_tuple<T>::value) {
    nlohmann::json arr = nlohmann::json::array();
    std::apply([&](const auto&... e) { (arr.push_back(to_json_value(e)), ...); }, v);
    return arr;
  } else if constexpr (DescribedEnum<T>) {
    return nlohmann::json(std::string(kEnum<T>.names[static_cast<std::size_t>(v)]));
  } else if constexpr (DescribedUnion<T>) {
    constexpr auto& u = kUnion<T>;
    nlohmann::json obj = nlohmann::json::object();
    obj[std::string(u.tag_key)] = std::string(u.tags[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (detail::has_members<A>()) {
            if constexpr (!u.content_key.empty()) obj[std::string(u.content_key)] = to_json_value(alt);
            else detail::value_members(obj, alt, std::make_index_sequence<kRecord<A>.size>{});
          }
        },
        v);
    return obj;
  } else if constexpr (DescribedRecord<T>) {
    nlohmann::json obj = nlohmann::json::object();
    detail::value_members(obj, v, std::make_index_sequence<kRecord<T>.size>{});
    return obj;
  } else {
    static_assert(dependent_false<T>, "no JSON kind for this type");
  }
}

// The compact JSON text of a value as encode_json_text writes it, with what the writer learnt on the way:
// `ascii` when no byte outside ASCII went in (Writer::wrote_non_ascii), so that the text is valid UTF-8
// without a reader looking at it again.
struct MarkedJsonText {
  std::string text;
  bool ascii = false;
};
template <class T>
MarkedJsonText encode_json_text_marked(const T& v) {
  MarkedJsonText out;
  out.text.reserve(128);
  Writer w(out.text);
  write_value(w, v);
  out.ascii = !w.wrote_non_ascii();
  return out;
}

// The compact JSON text of a record (or any described value).
template <class T>
std::string encode_json_text(const T& v) {
  return encode_json_text_marked(v).text;  // a member of a temporary: moved out
}

// The value tree of a record; its objects come out in ascending key order when written.
template <class T>
nlohmann::json encode_json_value(const T& v) {
  return to_json_value(v);
}

}  // namespace qm::json
