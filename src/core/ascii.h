// ASCII text helpers: letter case and classes of the 7-bit range only, whatever the process locale, for
// the places where the rules say "ignoring ASCII case" (schemes, header names, file names, format words,
// markup names, language tags). Bytes outside A-Z are never folded, so UTF-8 passes through untouched.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with "A" to "Z" lower-cased and every other byte unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

constexpr bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

constexpr bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c); }

// True for 1 to `max_bytes` bytes of "a" to "z", "0" to "9" and "-" that do not begin with "-": the rule
// of plugin ids, which every layer that meets one checks.
constexpr bool is_lower_hyphen_name(std::string_view s, std::size_t max_bytes) {
  if (s.empty() || s.size() > max_bytes || s.front() == '-') return false;
  for (const char c : s)
    if (!is_ascii_lower_or_digit(c) && c != '-') return false;
  return true;
}

// A plugin id: 1 to 64 bytes by the rule above. The one statement of it below the plugin host, for the
// stored entries the lower layers judge (plugins::is_valid_plugin_id is the same rule).
inline constexpr std::size_t kPluginIdMaxBytes = 64;
constexpr bool is_plugin_id_text(std::string_view s) { return is_lower_hyphen_name(s, kPluginIdMaxBytes); }

}  // namespace qm
