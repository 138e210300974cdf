/*
 * Cleans text in single left-to-right passes that copy into a new string and work on whole UTF-8
 * characters. White space is collapsed with a deferred separator, references are looked up by name
 * first and as numbers second, and over-long text is cut at a character boundary. An empty result
 * is reported as absent by the functions that return an optional.
 */
#include "metadata/metadata_text.h"

#include <cstdint>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/utf8.h"

namespace qm::metadata {
namespace {

// The code point of a numeric reference's name ("#65", "#x41", "#+65"), when it is a scalar value. The
// name is at most 9 bytes, so the value cannot overflow.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  const bool hex = digits.front() == 'x' || digits.front() == 'X';
  if (hex) digits.remove_prefix(1);
  // The sign is accepted only after the "x", so "#x+41" is read but "#+x41" is not.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int d = hex ? hex_digit_value(c) : (is_ascii_digit(c) ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  // Surrogates and values above U+10FFFF are not scalar values and have no UTF-8 form.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<std::string_view> named_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos" || name == "#39") return "'";
  if (name == "nbsp") return " ";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (is_unicode_white_space(decode_utf8_at(text, pos))) {
      // The space is only noted here and written before the next kept character, so leading and
      // trailing white space vanish: "  A \t B " becomes "A B".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> bound_metadata_text(std::optional<std::string> text) {
  if (!text || text->size() <= kMaxMetadataTextBytes) return text;
  // The byte at `cut` exists because the text is longer than the bound. If a two-byte character
  // occupies bytes 65,535 and 65,536, `cut` steps back to 65,535 and the whole character is
  // dropped.
  std::size_t cut = kMaxMetadataTextBytes;
  // Back up over continuation bytes to the start of the character the bound falls in.
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  const std::string_view kept = trim_unicode_white_space(std::string_view(*text).substr(0, cut));
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

std::string decode_html_entities(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(i, amp - i));
    const std::size_t semi = text.find(';', amp + 1);
    // A distance of at most 10 leaves a name of at most 9 bytes, which `numeric_reference` relies
    // on. Setting `i` to `amp` keeps the "&" in the copied tail.
    if (semi == std::string_view::npos || semi - amp > 10) {
      i = amp;
      break;
    }
    const std::string_view name = text.substr(amp + 1, semi - amp - 1);
    if (const auto named = named_reference(name)) {
      out.append(*named);
    } else if (const auto cp = numeric_reference(name)) {
      append_utf8(out, *cp);
    } else {
      out.append(text.substr(amp, semi - amp + 1));
    }
    // Scanning resumes after the ";", so output is never decoded twice: "&amp;lt;" becomes "&lt;".
    i = semi + 1;
    amp = text.find('&', i);
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace qm::metadata
