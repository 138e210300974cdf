/*
 * Takes an absolute URL apart from left to right and puts it together again. The parser checks the
 * characters of the whole text first, then cuts off the scheme, the authority, the fragment and
 * the query, and what remains is the path. Scheme and host are lower-cased and a default port is
 * dropped on the way in, so the methods that build text from the parts need no normalising of
 * their own.
 */
#include "core/url.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/hex.h"

namespace qm {
namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// Schemes whose URLs always have a host and a path beginning with "/".
bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

bool is_host_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_ipv6_char(char c) {
  return is_hex_digit(c) || c == ':' || c == '.';
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Blanks and controls are refused rather than stripped, and a backslash is refused rather than read
    // as "/": a browser's lenient readings of these are what URL-confusion attacks are made of.
    if (b <= 0x20 || b == 0x7f || c == '\\') return std::nullopt;
  }
  Url url;
  const std::size_t colon = text.find(':');
  // A colon found means the text is not empty, so reading its first character is in range.
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  url.scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view port;
    bool has_port = false;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // The brackets stay part of the host: "[::1]:8080" gives "[::1]" and the port "8080", and
      // the colons of the address are never taken for the port's.
      host = authority.substr(0, close + 1);
      for (char c : host.substr(1, host.size() - 2)) {
        if (!is_ipv6_char(c)) return std::nullopt;
      }
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        has_port = true;
        port = after.substr(1);
      }
    } else {
      // Splits at the first colon; a second one ends up in the port and fails the digit check.
      const std::size_t c = authority.find(':');
      host = authority.substr(0, c);
      if (c != std::string_view::npos) {
        has_port = true;
        port = authority.substr(c + 1);
      }
      for (char h : host) {
        if (!is_host_char(h)) return std::nullopt;
      }
    }
    if (host.empty() && is_web_scheme(url.scheme)) return std::nullopt;
    url.host = ascii_lower(host);
    // A colon with nothing after it counts as no port.
    if (has_port && !port.empty()) {
      // Five digits keep the value at 99999 or less, so it cannot overflow before the range check.
      // Leading zeros count towards the five.
      if (port.size() > 5) return std::nullopt;
      unsigned value = 0;
      for (char p : port) {
        if (!is_ascii_digit(p)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(p - '0');
      }
      if (value > 65535) return std::nullopt;
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
  } else if (is_web_scheme(url.scheme)) {
    return std::nullopt;
  }

  // The fragment goes first because a "?" after "#" belongs to it: "/p#a?b" has the path "/p", the
  // fragment "a?b" and no query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    // A bare "?" leaves an empty query that is still present, and to_string() writes the "?" back.
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path.assign(rest.empty() && is_web_scheme(url.scheme) ? std::string_view("/") : rest);
  return url;
}

std::optional<std::uint16_t> Url::effective_port() const {
  if (port) return port;
  return default_port(scheme);
}

std::string Url::origin() const {
  if (!has_authority) return {};
  return port ? fmt::format("{}://{}:{}", scheme, host, *port) : fmt::format("{}://{}", scheme, host);
}

std::string Url::to_string() const {
  std::string out = scheme;
  out += ':';
  if (has_authority) {
    out += "//";
    if (userinfo) {
      out += *userinfo;
      out += '@';
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

}  // namespace qm
