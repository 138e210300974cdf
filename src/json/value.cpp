/*
 * Turns whole texts into JSON values through one Reader per call, and compares or inspects values
 * already built. Both parse functions share one template, and so do both comparisons, so the
 * sorted and the insertion-ordered value types follow the same rules. Nothing is kept between
 * calls.
 */
#include "json/value.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "json/reader.h"

namespace qm::json {

namespace {

template <class J>
J parse_whole(std::string_view text) {
  Reader r(text);
  J v = r.read_value<J>();
  // Has to follow the read: it starts where the value ended, so "1 2" fails here although the 1
  // was read.
  r.finish();
  return v;
}

template <class J>
bool equal_impl(const J& a, const J& b) {
  using T = nlohmann::json::value_t;
  const auto is_int = [](const J& v) { return v.is_number_integer(); };  // signed or unsigned storage
  if (is_int(a) || is_int(b)) {
    if (!is_int(a) || !is_int(b)) return false;
    const bool a_neg = a.type() == T::number_integer && a.template get<std::int64_t>() < 0;
    const bool b_neg = b.type() == T::number_integer && b.template get<std::int64_t>() < 0;
    // Signs are settled before the unsigned comparison below, where a stored -1 would convert to
    // 2^64 - 1 and match that number.
    if (a_neg != b_neg) return false;
    if (a_neg) return a.template get<std::int64_t>() == b.template get<std::int64_t>();
    return a.template get<std::uint64_t>() == b.template get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::number_float: {
      const double x = a.template get<double>();
      const double y = b.template get<double>();
      // A NaN equals nothing here, itself included, so a tree holding one differs from its own
      // copy.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!equal_impl(a[i], b[i])) return false;
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      // Equal sizes and unique names make one direction enough: if b has each member of a, it has
      // no others.
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !equal_impl(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;  // null, boolean, string, binary: no number kinds involved
  }
}

}  // namespace

nlohmann::json parse_json(std::string_view text) { return parse_whole<nlohmann::json>(text); }
nlohmann::ordered_json parse_ordered_json(std::string_view text) {
  return parse_whole<nlohmann::ordered_json>(text);
}

std::optional<char> complete_value_start(std::string_view text) {
  try {
    Reader r(text);
    // Taken before skip_value() consumes the byte; for blank input it is -1, which is no
    // character.
    const int start = r.peek_value_start();
    r.skip_value();
    r.finish();
    return static_cast<char>(start);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> version_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v >= 1 && v <= kMaxVersionNumber) return v;
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 1 && static_cast<std::uint64_t>(v) <= kMaxVersionNumber) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

bool value_equal(const nlohmann::json& a, const nlohmann::json& b) { return equal_impl(a, b); }
bool value_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) { return equal_impl(a, b); }

}  // namespace qm::json
