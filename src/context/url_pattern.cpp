#include "context/url_pattern.h"

#include "core/ascii.h"

namespace qm::context {
namespace {

char fold(char c) { return ascii_lower(c); }

// "*" matches a run that does not contain `separator` (any run when separator is 0), "**" any run.
// Patterns are short constants, so plain backtracking is enough.
bool glob(std::string_view p, std::string_view t, char separator, bool fold_case) {
  while (!p.empty()) {
    if (p.starts_with("**")) {
      p.remove_prefix(2);
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob(p, t.substr(i), separator, fold_case)) return true;
      }
      return false;
    }
    if (p[0] == '*') {
      p.remove_prefix(1);
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob(p, t.substr(i), separator, fold_case)) return true;
        if (i < t.size() && separator != 0 && t[i] == separator) return false;
      }
      return false;
    }
    if (t.empty()) return false;
    if (fold_case ? fold(p[0]) != fold(t[0]) : p[0] != t[0]) return false;
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool port_matches(std::string_view pattern, const Url& url) {
  if (pattern == "*") return true;
  if (pattern.empty() || pattern.size() > 5) return false;
  unsigned value = 0;
  for (char c : pattern) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  const auto port = url.effective_port();
  return port && *port == value;
}

}  // namespace

bool label_pattern_matches(std::string_view pattern, std::string_view label) noexcept {
  return glob(pattern, label, 0, false);
}

bool url_pattern_matches(std::string_view pattern, const Url& url) noexcept {
  if (url.userinfo) return false;
  const std::size_t colon = pattern.find(':');
  if (colon == std::string_view::npos || !equal_folded(pattern.substr(0, colon), url.scheme)) return false;
  std::string_view rest = pattern.substr(colon + 1);

  if (!rest.starts_with("//")) {
    if (url.has_authority) return false;
    return glob(rest, url.path, 0, false);
  }
  if (!url.has_authority || url.host.empty()) return false;
  rest.remove_prefix(2);
  if (rest == "**") return true;

  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  const std::size_t port_colon = authority.starts_with('[') ? authority.find("]:") : authority.find(':');
  if (port_colon != std::string_view::npos) {
    const std::size_t at = authority.starts_with('[') ? port_colon + 1 : port_colon;
    host = authority.substr(0, at);
    port = authority.substr(at + 1);
    has_port = true;
  }
  if (!glob(host, url.host, 0, true)) return false;
  if (has_port ? !port_matches(port, url) : url.port.has_value()) return false;
  if (path.empty()) return url.path == "/";
  return glob(path, url.path, '/', false);
}

}  // namespace qm::context
