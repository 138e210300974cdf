// Record descriptions: the one declaration per record that drives its decoding (object form, array form,
// on the parsed-value, JSON-text and buffered-content paths) and its encoding (JSON text in declaration
// order, JSON value with sorted keys). A description names the record, lists its members in declaration
// order (JSON name, C++ member, presence) and fixes the record's policy for undeclared members. Named
// values (text enums) and tagged unions are described the same way.
//
// Descriptions are constexpr data found by argument-dependent lookup, so a record is described next to
// its type, in its own namespace:
//
//   struct Hlc { std::int64_t wall_ms = 0; std::int64_t counter = 0; std::string device_id; };
//   constexpr auto describe_record(qm::json::RecordTag<Hlc>) {
//     using namespace qm::json;
//     return record<Hlc>("Hlc", Unknown::ignore,
//                        member("wallMs", &Hlc::wall_ms),
//                        member("counter", &Hlc::counter),
//                        member("deviceId", &Hlc::device_id));
//   }
//
// Text enums and unions likewise:
//
//   enum class Side { source, target };
//   constexpr auto describe_enum(qm::json::EnumTag<Side>) { return qm::json::enum_names<Side>({"source", "target"}); }
//
//   struct PathSource { std::string path; };        // described with record<PathSource>("", …)
//   struct BlobSource {};                           // described with unit_variant<BlobSource>()
//   using StageSource = std::variant<PathSource, BlobSource>;
//   constexpr auto describe_union(qm::json::UnionTag<StageSource>) {
//     return qm::json::internally_tagged<StageSource>("StageSource", "kind", {"path", "blob"}, {"Path", "Blob"});
//   }
//
// A variant's own record name is not used (texts say "struct variant StageSource::Path"); its unknown-
// member policy is. A described union must be the alias itself (the std::variant type), one per set of
// alternatives.
//
// Value kinds follow from the member's C++ type: std::string (text; also text holding JSON), bool, the
// integer types (expecting "i32", "u64", …; `.as_usize()` for "usize"), double ("f64"), nlohmann::json
// (any JSON value, null included), std::optional<X>, std::vector<X> (list), std::map<std::string, X>
// (sorted map) and std::unordered_map<std::string, X>, std::pair<A, B>, described records, described
// enums, described unions (std::variant of described records) and RawJson (written unchanged). For
// encoding only, also std::string_view (text) and std::tuple<...> (an array of its elements in order).
// Presence: a non-optional member is required; a std::optional member is optional (absent or null give
// none in the object form, the array form still needs its element); member_default(...) gives a default
// taken when the member is absent (and lets the array form end before it), which for a non-optional
// member still refuses null. A member marked .read_only() is decoded like any other and never written.
// Descriptions are immutable; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <map>
#include <utility>
#include <variant>
#include <vector>

namespace qm::json {

template <class T>
struct RecordTag {};
template <class T>
struct EnumTag {};
template <class T>
struct UnionTag {};

// Found by ADL for described types; these deleted fallbacks only make the names known here.
void describe_record(...) = delete;
void describe_enum(...) = delete;
void describe_union(...) = delete;
// A type whose JSON form a description cannot state (a union whose tag sits among the members of the
// record that holds it) gives `json_form(const T&)`, found by ADL, returning the value to encode in its
// place (typically RawJson made from described records). Encoding only.
void json_form(...) = delete;

// JSON text copied into the output unchanged (the "raw JSON" value form). Encoding only.
struct RawJson {
  std::string text;
  // Set by a writer that knows the text holds no byte outside ASCII, so that the text around it keeps its
  // mark (Writer::wrote_non_ascii); a text read in never has it.
  bool ascii = false;
};

enum class Unknown : std::uint8_t { ignore, refuse };
enum class Presence : std::uint8_t { required, optional, defaulted };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class Owner, class T>
struct Member {
  using owner_type = Owner;
  using value_type = T;
  std::string_view name;
  T Owner::*ptr;
  Presence presence;
  T (*make_default)() = nullptr;  // defaulted members; nullptr means a value-initialised T
  bool omit_when_absent = false;  // writer: leave an absent optional member out instead of null
  bool input_only = false;        // writer: never write the member (it is only ever read)
  std::string_view int_name{};    // expecting text of an integer kind when it is not the type's own

  // The writer leaves the member out when it holds no value (std::optional members only).
  constexpr Member omitted_when_absent() const {
    static_assert(is_optional_v<T>, "only optional members can be omitted");
    Member m = *this;
    m.omit_when_absent = true;
    return m;
  }
  // A member that is decoded but never written, whatever it holds.
  constexpr Member read_only() const {
    Member m = *this;
    m.input_only = true;
    return m;
  }
  // An unsigned machine-word integer: errors say "usize" instead of "u64".
  constexpr Member as_usize() const {
    Member m = *this;
    m.int_name = "usize";
    return m;
  }
};

// A required member, or an optional one when T is std::optional.
template <class Owner, class T>
constexpr Member<Owner, T> member(std::string_view name, T Owner::*ptr) {
  return {name, ptr, is_optional_v<T> ? Presence::optional : Presence::required};
}

// A member with a default: absent in the object form, or left off at the end of the array form, it
// takes make_default() (a value-initialised T when none is given).
template <class Owner, class T>
constexpr Member<Owner, T> member_default(std::string_view name, T Owner::*ptr, T (*make_default)() = nullptr) {
  return {name, ptr, Presence::defaulted, make_default};
}

template <class T, class... Ms>
struct RecordDesc {
  static constexpr std::size_t size = sizeof...(Ms);
  std::string_view name;
  Unknown unknown;
  std::tuple<Ms...> members;
  std::array<std::string_view, sizeof...(Ms)> names;
  bool unit = false;  // a unit variant of a union: no members, no object of its own

  // Declaration index of a member name (exact bytes), or -1.
  constexpr int find(std::string_view key) const {
    for (std::size_t i = 0; i < size; ++i)
      if (names[i] == key) return static_cast<int>(i);
    return -1;
  }
};

template <class T, class... Ms>
constexpr RecordDesc<T, Ms...> record(std::string_view name, Unknown unknown, Ms... ms) {
  return {name, unknown, std::tuple<Ms...>{ms...}, {ms.name...}, false};
}

// A variant declared without members (a unit variant): it skips members beside the tag and refuses
// further array elements.
template <class T>
constexpr RecordDesc<T> unit_variant() {
  return {"", Unknown::ignore, {}, {}, true};
}

template <class E, std::size_t N>
struct EnumDesc {
  std::array<std::string_view, N> names;  // names[i] is the wire name of static_cast<E>(i)
};

// Names of a text enum's values in declaration order; value i of the enum is names[i].
template <class E, std::size_t N>
constexpr EnumDesc<E, N> enum_names(const std::string_view (&names)[N]) {
  EnumDesc<E, N> d{};
  for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}

template <class U, std::size_t N>
struct UnionDesc {
  std::string_view name;         // "StageSource"
  std::string_view tag_key;      // "kind"
  std::string_view content_key;  // empty for internally tagged unions; "value" for adjacently tagged
  std::array<std::string_view, N> tags;      // wire tag of alternative i of the std::variant
  std::array<std::string_view, N> variants;  // CamelCase variant names for "struct variant U::V"
};

// An internally tagged union: a std::variant whose alternatives are described records (or
// unit_variant()s), the tag a member beside the variant's own members.
template <class U, std::size_t N>
constexpr UnionDesc<U, N> internally_tagged(std::string_view name, std::string_view tag_key,
                                            const std::string_view (&tags)[N],
                                            const std::string_view (&variants)[N]) {
  static_assert(std::variant_size_v<U> == N, "one tag per alternative");
  UnionDesc<U, N> d{name, tag_key, {}, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    d.tags[i] = tags[i];
    d.variants[i] = variants[i];
  }
  return d;
}

// An adjacently tagged union: {tag_key: tag, content_key: value}; each alternative's value is decoded
// by its own kind, a unit_variant() alternative takes no content (or null).
template <class U, std::size_t N>
constexpr UnionDesc<U, N> adjacently_tagged(std::string_view name, std::string_view tag_key,
                                            std::string_view content_key, const std::string_view (&tags)[N],
                                            const std::string_view (&variants)[N]) {
  auto d = internally_tagged<U, N>(name, tag_key, tags, variants);
  d.content_key = content_key;
  return d;
}

template <class T>
concept DescribedRecord = requires { describe_record(RecordTag<T>{}); };
template <class T>
concept HasJsonForm = requires(const T& v) { json_form(v); };
template <class T>
concept DescribedEnum = requires { describe_enum(EnumTag<T>{}); };
template <class T>
concept DescribedUnion = requires { describe_union(UnionTag<T>{}); };

template <DescribedRecord T>
inline constexpr auto kRecord = describe_record(RecordTag<T>{});
template <DescribedEnum T>
inline constexpr auto kEnum = describe_enum(EnumTag<T>{});
template <DescribedUnion T>
inline constexpr auto kUnion = describe_union(UnionTag<T>{});

// The name of an expected thing in failure texts, assembled only when a failure needs it:
// "struct Hlc", "struct variant StageSource::Path", "internally tagged enum StageSource".
struct Expecting {
  std::string_view prefix;
  std::string_view a;
  std::string_view b{};  // variant name, joined by "::"
  std::string str() const {
    std::string s(prefix);
    s += a;
    if (!b.empty()) {
      s += "::";
      s += b;
    }
    return s;
  }
};

template <DescribedRecord T>
constexpr Expecting record_expecting() {
  return {"struct ", kRecord<T>.name};
}

// ---- kind traits shared by the decoder and the encoder ---------------------------------------------------
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};

template <class I>
constexpr std::string_view int_kind_name() {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

template <class>
inline constexpr bool dependent_false = false;

}  // namespace qm::json
