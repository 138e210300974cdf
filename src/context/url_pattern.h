// Matching of the URL patterns that scope entries carry ("https://**", "http://localhost:*/**",
// "mailto:*") against a parsed URL, and of label patterns ("main") against window and webview labels.
// Patterns are matched on the parts of the parsed URL, never on its text, and a URL that carries user
// information ("http://localhost:1@evil.com/") matches no pattern at all: the text of such a URL
// begins like a trusted one while its host is another. Pure functions; any thread.
#pragma once

#include <string_view>

#include "core/url.h"

namespace qm::context {

// Glob over a whole text: "*" matches any run of characters, case-sensitively. Window and webview
// labels are matched with it; "main" matches the label "main" alone.
bool label_pattern_matches(std::string_view pattern, std::string_view label) noexcept;

// The pattern language of URL scope entries:
//   scheme "://" host [":" port] [path]   a hierarchical pattern;
//   scheme "://**"                         every URL of the scheme that has a host;
//   scheme ":" rest                        an opaque pattern ("mailto:*"), matched against the URL's path.
// The scheme is compared case-insensitively. A host of "*" matches any host, otherwise the host is a
// glob compared case-insensitively. Without a port part only a URL on the scheme's default port matches;
// a port of "*" matches any port. Without a path part only the root path matches; in a path "*" matches
// within one segment and "**" across segments. Query and fragment are not consulted. A URL with user
// information never matches.
bool url_pattern_matches(std::string_view pattern, const Url& url) noexcept;

}  // namespace qm::context
