// The object keys of a described record exactly as the record writer spells them, ready to append: for
// each written member (read-only members left out) '{' or ',' before it, the quoted name and the colon.
// A writer that produces a record's text from another source than the record itself (the columns of a
// row, say) appends these fragments in the record's member order, and so can neither misspell a key nor
// pay for escaping it. Built at compile time; a member name that would need escaping does not compile.
// The fragments are views into the object, so it is kept as a constant of static storage:
//
//   constexpr auto kKeys = qm::json::member_key_fragments<Hlc>();
//   out += kKeys.of("wallMs");   // {"wallMs":
//   out += kKeys.of("counter");  // ,"counter":
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace qm::json {

namespace detail {

template <DescribedRecord T>
constexpr std::size_t written_member_count() {
  return std::apply([](const auto&... m) { return (std::size_t{m.input_only ? 0u : 1u} + ... + 0); },
                    kRecord<T>.members);
}

// Separator, two quotes and the colon around each written name.
template <DescribedRecord T>
constexpr std::size_t written_key_bytes() {
  return std::apply([](const auto&... m) { return ((m.input_only ? 0 : m.name.size() + 4) + ... + 0); },
                    kRecord<T>.members);
}

}  // namespace detail

template <std::size_t Bytes, std::size_t Keys>
class MemberKeyFragments {
 public:
  static constexpr std::size_t size() { return Keys; }
  // The fragment of the i-th written member.
  constexpr std::string_view operator[](std::size_t i) const {
    return {text_.data() + starts_[i], starts_[i + 1] - starts_[i]};
  }
  // The fragment of the written member of this JSON name; a name the record does not write is refused at
  // compile time.
  consteval std::string_view of(std::string_view name) const {
    for (std::size_t i = 0; i < Keys; ++i)
      if (names_[i] == name) return (*this)[i];
    throw "not a written member of the record";
  }

  template <DescribedRecord T>
  static constexpr MemberKeyFragments build() {
    MemberKeyFragments f;
    std::size_t at = 0;
    std::size_t key = 0;
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                if (m.input_only) return;
                f.starts_[key] = at;
                f.names_[key] = m.name;
                f.text_[at++] = key == 0 ? '{' : ',';
                f.text_[at++] = '"';
                for (char c : m.name) {
                  if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\')
                    throw "a member name that needs escaping";
                  f.text_[at++] = c;
                }
                f.text_[at++] = '"';
                f.text_[at++] = ':';
                ++key;
              }(),
              ...);
        },
        kRecord<T>.members);
    f.starts_[key] = at;
    return f;
  }

 private:
  std::array<char, Bytes> text_{};
  std::array<std::size_t, Keys + 1> starts_{};
  std::array<std::string_view, Keys> names_{};
};

template <DescribedRecord T>
constexpr auto member_key_fragments() {
  return MemberKeyFragments<detail::written_key_bytes<T>(), detail::written_member_count<T>()>::template build<T>();
}

}  // namespace qm::json
