// Url: an absolute URL taken apart into scheme, user information, host, port, path, query and fragment,
// as the context keeps its development URL and as the command authority matches URL scopes. The parser
// is deliberately narrower than a browser's: it refuses what it cannot take apart unambiguously
// (control characters, blanks, backslashes, percent signs or other odd characters in a host) instead of
// guessing, so a refused text can never reach a scope by a different reading. Values are plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct Url {
  std::string scheme;  // lower case, without ":"
  bool has_authority = false;  // "//" followed the scheme
  std::optional<std::string> userinfo;  // the text before "@" in the authority, when there was one
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;  // only an explicit port that is not the scheme's default
  std::string path;  // "/" at least for http, https, ws and wss; the opaque rest for mailto: and the like
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The serialised form: "http://localhost:5173/" for the text "http://localhost:5173".
  std::string to_string() const;
  // scheme "://" host [":" port]; empty for a URL without authority.
  std::string origin() const;
  // The explicit port, else the scheme's default (80, 443), else none.
  std::optional<std::uint16_t> effective_port() const;
};

// Parses an absolute URL; nothing when the text is not one this parser accepts.
std::optional<Url> parse_url(std::string_view text);

}  // namespace qm
