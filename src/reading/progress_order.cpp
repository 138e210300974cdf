#include "reading/progress_order.h"

#include <nlohmann/json.hpp>

#include <string>

#include "core/utf8.h"
#include "events/projector_payload.h"

namespace qm::reading {
namespace {

// The member `key` of an object when it holds a string; nothing for other values.
std::optional<std::string_view> string_member(const nlohmann::json& value, const char* key) {
  const auto* m = events::payload_member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

std::string_view chapter_text(const nlohmann::json& value) {
  if (auto href = string_member(value, "chapterHref")) return *href;
  if (auto href = string_member(value, "href")) return *href;
  return {};
}

// Bytes taken by the UTF-8 sequence whose lead byte is `lead` (1 for a stray continuation byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Unsigned decimal that fits in 64 bits, with an optional leading '+'.
std::optional<std::uint64_t> parse_step_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Texts compared as the web page compares them: by UTF-16 code units. This differs from code-point
// order only where a character beyond U+FFFF (a surrogate pair) meets one from U+E000 to U+FFFF.
std::strong_ordering compare_utf16(std::string_view a, std::string_view b) {
  auto first_unit = [](char32_t c) -> char32_t { return c >= 0x10000 ? 0xD800 + ((c - 0x10000) >> 10) : c; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = decode_utf8_at(a, i);
    const char32_t y = decode_utf8_at(b, j);
    if (x == y) continue;
    const char32_t ux = first_unit(x);
    const char32_t uy = first_unit(y);
    // With equal high surrogates both are supplementary, and their low surrogates follow code-point order.
    return ux != uy ? ux <=> uy : x <=> y;
  }
  // One text is a prefix of the other (or they are equal): the shorter is less.
  const bool a_done = i >= a.size();
  const bool b_done = j >= b.size();
  if (a_done && b_done) return std::strong_ordering::equal;
  return a_done ? std::strong_ordering::less : std::strong_ordering::greater;
}

}  // namespace

std::optional<double> progress_number(const nlohmann::json& value, std::string_view key) {
  const auto* m = events::payload_member(value, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::optional<CfiPath> parse_cfi_path(std::string_view text) {
  constexpr std::string_view kPrefix = "epubcfi(";
  if (text.size() < 9 || !text.starts_with(kPrefix) || !text.ends_with(')')) return std::nullopt;
  const std::string_view inner = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);

  // Assertions and escapes carry no position; an escaped ']' inside an assertion does not close it.
  std::string stripped;
  stripped.reserve(inner.size());
  bool in_assertion = false;
  for (std::size_t i = 0; i < inner.size();) {
    const char c = inner[i];
    if (c == '^') {
      ++i;
      if (i >= inner.size()) return std::nullopt;
      i += sequence_length(static_cast<unsigned char>(inner[i]));
      continue;
    }
    ++i;
    if (in_assertion) {
      if (c == ']') in_assertion = false;
    } else if (c == '[') {
      in_assertion = true;
    } else {
      stripped += c;
    }
  }
  if (in_assertion) return std::nullopt;

  // A range (parent, start, end) stands for its start position.
  const auto pieces = split(stripped, ',');
  std::string path;
  if (pieces.size() == 1) {
    path = pieces[0];
  } else if (pieces.size() == 3) {
    path.append(pieces[0]).append(pieces[1]);
  } else {
    return std::nullopt;
  }

  CfiPath result;
  for (std::string_view part_text : split(path, '!')) {
    if (part_text.empty() || part_text.front() != '/') return std::nullopt;
    CfiPart part;
    for (std::string_view step_text : split(part_text.substr(1), '/')) {
      const std::size_t colon = step_text.find(':');
      const auto index = parse_step_number(step_text.substr(0, colon));
      if (!index) return std::nullopt;
      std::uint64_t offset = 0;
      if (colon != std::string_view::npos) {
        const auto parsed = parse_step_number(step_text.substr(colon + 1));
        if (!parsed) return std::nullopt;
        offset = *parsed;
      }
      part.push_back({*index, offset});
    }
    result.push_back(std::move(part));
  }
  return result;
}

double progress_fraction(const nlohmann::json& value) {
  const auto current = progress_number(value, "currentLocation");
  const auto total = progress_number(value, "totalLocations");
  if (current && total && *current >= 0 && *total > 0) {
    const double fraction = *current / *total;
    if (fraction < 0) return 0;
    if (fraction > 1) return 1;
    return fraction;
  }
  double percent = progress_number(value, "progressPercent").value_or(0);
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  return percent / 100;
}

std::string_view progress_locator(const nlohmann::json& value) {
  for (const char* key : {"locator", "cfi", "chapterHref", "href"}) {
    if (auto text = string_member(value, key)) return *text;
  }
  return {};
}

std::strong_ordering compare_progress(const nlohmann::json& a, const nlohmann::json& b) {
  if (auto order = std::strong_order(progress_fraction(a), progress_fraction(b)); order != 0) return order;

  const std::string_view locator_a = progress_locator(a);
  const std::string_view locator_b = progress_locator(b);
  const auto path_a = parse_cfi_path(locator_a);
  const auto path_b = parse_cfi_path(locator_b);
  if (path_a && path_b) {
    if (auto order = *path_a <=> *path_b; order != 0) return order;
  } else if (path_a || path_b) {
    return path_a ? std::strong_ordering::greater : std::strong_ordering::less;
  }

  if (auto order = compare_utf16(locator_a, locator_b); order != 0) return order;
  return compare_utf16(chapter_text(a), chapter_text(b));
}

std::int8_t compare_reading_progress(const nlohmann::json& a, const nlohmann::json& b) {
  const auto order = compare_progress(a, b);
  return order > 0 ? 1 : order < 0 ? -1 : 0;
}

}  // namespace qm::reading