#include "core/file_url.h"

#include "core/ascii.h"
#include "core/hex.h"
#include "core/percent_encoding.h"

namespace qm {

namespace {

// The scheme of `text` when it reads as a URL: letters, digits, "+", "-" and "." after a leading letter,
// ended by ":". A one-letter scheme is a drive letter, not a URL.
std::optional<std::string> url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return std::nullopt;
  if (!is_ascii_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += ascii_lower(c);
  }
  return scheme;
}

}  // namespace

std::optional<std::string> file_url_to_path(std::string_view url) {
  if (!ascii_istarts_with(url, "file:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !ascii_iequals(host, "localhost")) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // A URL must escape every "%" it holds (a malformed escape names no file); once that holds, the
  // shared decoder decodes them all.
  for (std::size_t at = rest.find('%'); at != std::string_view::npos; at = rest.find('%', at + 3)) {
    if (at + 2 >= rest.size() || hex_digit_value(rest[at + 1]) < 0 || hex_digit_value(rest[at + 2]) < 0)
      return std::nullopt;
  }
  std::string path = percent_decode(rest);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::expected<std::string, std::string_view> file_location_to_path(std::string_view location) {
  const std::optional<std::string> scheme = url_scheme(location);
  if (!scheme) return std::string(location);
  if (*scheme != "file") return std::unexpected(kUrlNotAFileText);
  std::optional<std::string> local = file_url_to_path(location);
  if (!local) return std::unexpected(kInvalidFileUrlText);
  return std::move(*local);
}

}  // namespace qm
