// Record decoding over the three input paths, driven by the descriptions of record.h:
//   decode_value<T>(value)   an in-memory JSON value (IPC arguments): members in ascending name order,
//                            errors without position, surplus array elements "fewer elements in array";
//   decode_json<T>(text)     JSON text (UTF-8 checked), in document order, straight into the record
//                            without a tree; repeated members are refused, the whole-input rule holds and
//                            every error ends with " at line L column C";
//   decode_content<T>(c)     buffered content (the rest of a tagged union): document order, no position,
//                            surplus elements "N elements in sequence".
// All three produce the failure texts of decode_error.h and stop at the first failure (DecodeError).
//
// The order in which failures win is fixed by the walk: members in the path's order, each decoded when
// met (an undeclared member of a refusing record fails when met); absent required members last, the
// first in declaration order; array elements in order, then the surplus check. A union's tag search
// finishes before its variant is decoded, so tag errors come before member errors; errors raised while
// the variant is decoded from the buffered rest never carry a position.
// Pure functions of their input; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

#include "json/content.h"
#include "json/input_paths.h"
#include "json/reader.h"
#include "json/record.h"

namespace qm::json {

// ---- entry points (defined at the end of this header) ---------------------------------------------------
// The parsed-value path.
template <class T>
T decode_value(const nlohmann::json& value);
// JSON text with the whole-input rule.
template <class T>
T decode_json(std::string_view text);
// One value at a reader's position (for streaming readers); the caller applies Reader::finish().
template <class T>
T decode_json(Reader& reader);
// The buffered-content path.
template <class T>
T decode_content(const Content& content);

// ---- the generic walk -----------------------------------------------------------------------------------
template <class T, class Src>
void decode_into(Src& src, T& out, std::string_view int_name = {});

namespace detail {

template <class T, std::size_t I, class Src>
void decode_member(Src& src, T& obj) {
  const auto& m = std::get<I>(kRecord<T>.members);
  decode_into(src, obj.*(m.ptr), m.int_name);
}

template <class T, class Src, std::size_t... I>
constexpr auto member_decoders(std::index_sequence<I...>) {
  return std::array<void (*)(Src&, T&), sizeof...(I)>{&decode_member<T, I, Src>...};
}

// The default of a defaulted member: its maker's value, or a value-initialised V.
template <class V>
V default_from(V (*make)()) {
  return make != nullptr ? make() : V{};
}

template <class T, std::size_t I>
void settle_member(T& obj, bool seen) {
  const auto& m = std::get<I>(kRecord<T>.members);
  if (seen) return;
  using V = typename std::remove_cvref_t<decltype(m)>::value_type;
  switch (m.presence) {
    case Presence::required: throw missing_field(m.name);
    case Presence::optional: obj.*(m.ptr) = V{}; return;
    case Presence::defaulted: obj.*(m.ptr) = default_from<V>(m.make_default); return;
  }
}

template <class T, std::size_t... I>
void settle_absent(T& obj, const std::array<bool, sizeof...(I)>& seen, std::index_sequence<I...>) {
  (settle_member<T, I>(obj, seen[I]), ...);
}

// In the array form, a member whose element is missing: its default, or the length error.
template <class T, std::size_t I>
void member_past_end(T& obj, const Expecting& name) {
  const auto& m = std::get<I>(kRecord<T>.members);
  using V = typename std::remove_cvref_t<decltype(m)>::value_type;
  if (m.presence == Presence::defaulted) {
    obj.*(m.ptr) = default_from<V>(m.make_default);
    return;
  }
  throw invalid_length(I, with_elements(name.str(), kRecord<T>.size));
}

template <class T, class Src, std::size_t... I>
void decode_elements(typename Src::SeqAccess& seq, T& obj, const Expecting& name, std::index_sequence<I...>) {
  (
      [&] {
        if (seq.next()) decode_member<T, I, Src>(seq.element(), obj);
        else member_past_end<T, I>(obj, name);
      }(),
      ...);
}

template <class T, class Src>
void decode_record(Src& src, T& obj, const Expecting& name) {
  constexpr auto& desc = kRecord<T>;
  constexpr std::size_t N = std::remove_cvref_t<decltype(desc)>::size;
  using Idx = std::make_index_sequence<N>;
  src.decode_record(
      name,
      [&](auto& map) {
        static constexpr auto decoders = member_decoders<T, Src>(Idx{});
        std::array<bool, N> seen{};
        while (map.next_key()) {
          const int k = desc.find(map.key());
          if (k < 0) {
            if (desc.unknown == Unknown::refuse) throw unknown_field(map.key(), desc.names);
            map.skip_value();
            continue;
          }
          if (seen[static_cast<std::size_t>(k)]) throw duplicate_field(desc.names[static_cast<std::size_t>(k)]);
          seen[static_cast<std::size_t>(k)] = true;
          decoders[static_cast<std::size_t>(k)](map.value(), obj);
        }
        settle_absent<T>(obj, seen, Idx{});
      },
      [&](auto& seq) { decode_elements<T, Src>(seq, obj, name, Idx{}); });
}

template <class U, std::size_t I>
void decode_alternative(ContentSource& cs, U& out) {
  using A = std::variant_alternative_t<I, U>;
  constexpr auto& u = kUnion<U>;
  A value{};
  if constexpr (kRecord<A>.unit) {
    cs.decode_unit_variant({"unit variant ", u.name, u.variants[I]});
  } else {
    decode_record(cs, value, Expecting{"struct variant ", u.name, u.variants[I]});
  }
  out.template emplace<I>(std::move(value));
}

template <class U, std::size_t... I>
void decode_variant(std::size_t index, ContentSource& cs, U& out, std::index_sequence<I...>) {
  static constexpr std::array<void (*)(ContentSource&, U&), sizeof...(I)> table{&decode_alternative<U, I>...};
  table[index](cs, out);
}

template <class A>
constexpr bool is_unit_alternative() {
  if constexpr (DescribedRecord<A>) return kRecord<A>.unit;
  else return false;
}

// Adjacently tagged alternative I from its content value (null or absent for a unit variant).
template <class U, std::size_t I, class Src>
void decode_adjacent_alternative(Src* content, U& out) {
  using A = std::variant_alternative_t<I, U>;
  constexpr auto& u = kUnion<U>;
  A value{};
  if constexpr (is_unit_alternative<A>()) {
    if (content != nullptr && !content->take_null()) {
      Content c = content->to_content();
      throw invalid_type(c.describe(), Expecting{"unit variant ", u.name, u.variants[I]}.str());
    }
  } else {
    if (content == nullptr) throw missing_field(u.content_key);
    decode_into(*content, value);
  }
  out.template emplace<I>(std::move(value));
}

template <class U, class Src, std::size_t... I>
void decode_adjacent_variant(std::size_t index, Src* content, U& out, std::index_sequence<I...>) {
  static constexpr std::array<void (*)(Src*, U&), sizeof...(I)> table{&decode_adjacent_alternative<U, I, Src>...};
  table[index](content, out);
}

template <class U, class Src>
void decode_adjacent(Src& src, U& out) {
  constexpr auto& u = kUnion<U>;
  constexpr std::size_t N = std::variant_size_v<U>;
  const Expecting name{"adjacently tagged enum ", u.name};
  const std::string keys = fmt_adjacent_keys(u.tag_key, u.content_key);
  src.decode_record(
      name,
      [&](auto& map) {
        std::optional<std::size_t> tag;
        std::optional<Content> buffered;
        bool decoded = false;
        while (map.next_key()) {
          const std::string_view key = map.key();
          if (key == u.tag_key) {
            if (tag) throw duplicate_field(u.tag_key);
            tag = map.value().decode_enum(u.tags);
          } else if (key == u.content_key) {
            if (decoded || buffered) throw duplicate_field(u.content_key);
            auto& v = map.value();
            if (tag) {
              decode_adjacent_variant(*tag, &v, out, std::make_index_sequence<N>{});
              decoded = true;
            } else {
              buffered = v.to_content();
            }
          } else {
            throw invalid_value(unexpected_string(key), keys);
          }
        }
        if (!tag) throw missing_field(u.tag_key);
        if (decoded) return;
        if (buffered) {
          ContentSource cs(*buffered);
          decode_adjacent_variant<U, ContentSource>(*tag, &cs, out, std::make_index_sequence<N>{});
        } else {
          decode_adjacent_variant<U, Src>(*tag, nullptr, out, std::make_index_sequence<N>{});
        }
      },
      [&](auto& seq) {
        if (!seq.next()) throw invalid_length(0, name.str());
        const std::size_t tag = seq.element().decode_enum(u.tags);
        if (!seq.next()) throw invalid_length(1, name.str());
        decode_adjacent_variant(tag, &seq.element(), out, std::make_index_sequence<N>{});
      });
}

template <class U, class Src>
void decode_union(Src& src, U& out) {
  constexpr auto& u = kUnion<U>;
  if constexpr (u.content_key.empty()) {
    TagAndRest t = src.decode_tagged(u.tag_key, u.tags, Expecting{"internally tagged enum ", u.name});
    try {
      ContentSource cs(t.rest);
      decode_variant(t.index, cs, out, std::make_index_sequence<std::variant_size_v<U>>{});
    } catch (DecodeError& e) {
      e.seal();
      throw;
    }
  } else {
    decode_adjacent(src, out);
  }
}

}  // namespace detail

template <class T, class Src>
void decode_into(Src& src, T& out, std::string_view int_name) {
  if constexpr (std::is_same_v<T, std::string>) {
    src.decode_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = src.decode_bool();
  } else if constexpr (std::is_integral_v<T>) {
    out = src.template decode_int<T>(int_name.empty() ? int_kind_name<T>() : int_name);
  } else if constexpr (std::is_same_v<T, double>) {
    out = src.decode_f64();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    src.decode_any(out);
  } else if constexpr (is_optional_v<T>) {
    if (src.take_null()) {
      out.reset();
    } else {
      out.emplace();
      decode_into(src, *out, int_name);
    }
  } else if constexpr (is_vector<T>::value) {
    out.clear();
    src.decode_seq([&](std::size_t n) { out.reserve(detail::capped_reserve<typename T::value_type>(n)); },
                   [&](auto& e) {
                     out.emplace_back();
                     decode_into(e, out.back(), int_name);
                   });
  } else if constexpr (is_string_map<T>::value) {
    out.clear();
    src.decode_map(
        [&](std::size_t n) {
          if constexpr (requires { out.reserve(n); })
            out.reserve(detail::capped_reserve<typename T::value_type>(n));
        },
        [&](std::string key, auto& v) {
          typename T::mapped_type m{};
          decode_into(v, m, int_name);
          out.insert_or_assign(std::move(key), std::move(m));  // a key repeated in text replaces
        });
  } else if constexpr (is_pair<T>::value) {
    src.decode_pair([&](auto& a) { decode_into(a, out.first, int_name); },
                    [&](auto& b) { decode_into(b, out.second, int_name); });
  } else if constexpr (DescribedEnum<T>) {
    out = static_cast<T>(src.decode_enum(kEnum<T>.names));
  } else if constexpr (DescribedUnion<T>) {
    detail::decode_union(src, out);
  } else if constexpr (DescribedRecord<T>) {
    detail::decode_record(src, out, record_expecting<T>());
  } else {
    static_assert(dependent_false<T>, "no JSON kind for this type");
  }
}

// ---- entry points -------------------------------------------------------------------------------------
template <class T>
T decode_value(const nlohmann::json& value) {
  T out{};
  ValueSource src(value);
  decode_into(src, out);
  return out;
}

// One value at the reader's position; the caller applies the whole-input rule (Reader::finish).
template <class T>
T decode_json(Reader& reader) {
  T out{};
  TextSource src(reader);
  decode_into(src, out);
  return out;
}

template <class T>
T decode_json(std::string_view text) {
  Reader reader(text);
  T out = decode_json<T>(reader);
  reader.finish();
  return out;
}

template <class T>
T decode_content(const Content& content) {
  T out{};
  ContentSource src(content);
  decode_into(src, out);
  return out;
}

}  // namespace qm::json
