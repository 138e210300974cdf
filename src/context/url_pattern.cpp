#include "context/url_pattern.h"

#include "core/ascii.h"

namespace qm::context {
namespace {

// "*" matches a run that does not contain `separator` (any run when separator is 0), "**" any run.
//
// Two pointers with one restart point per kind of star, so the time is bounded by the product of the two
// lengths whatever the number of stars. A mismatch first lets the last "*" (one that follows the last
// "**") take one more byte and retries the pattern after it; a "*" cannot take the separator, so when it
// reaches one the last "**" takes one more byte instead, and the pattern after it is tried again from
// there. Forgetting the earlier restart points loses no match: each stretch of literal bytes is placed
// as early as it can end, and a star after it can take whatever a later placement would have left over
// (a stretch that holds the separator has only one place it can start; after one without it, the gap is
// a run without the separator, which a "*" may take).
bool glob(std::string_view p, std::string_view t, char separator, bool fold_case) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t pi = 0, ti = 0;
  std::size_t any_p = kNone, any_t = 0;  // after the last "**": pattern index, and where its run ends
  std::size_t one_p = kNone, one_t = 0;  // after the last "*" that follows it
  while (ti < t.size() || pi < p.size()) {
    if (pi < p.size() && p[pi] == '*') {
      if (pi + 1 < p.size() && p[pi + 1] == '*') {
        any_p = pi + 2;
        any_t = ti;
        one_p = kNone;
        pi += 2;
      } else {
        one_p = pi + 1;
        one_t = ti;
        pi += 1;
      }
      continue;
    }
    if (pi < p.size() && ti < t.size() && (fold_case ? ascii_lower(p[pi]) == ascii_lower(t[ti]) : p[pi] == t[ti])) {
      ++pi;
      ++ti;
      continue;
    }
    if (one_p != kNone && one_t < t.size() && (separator == 0 || t[one_t] != separator)) {
      pi = one_p;
      ti = ++one_t;
      continue;
    }
    if (any_p != kNone && any_t < t.size()) {
      one_p = kNone;
      pi = any_p;
      ti = ++any_t;
      continue;
    }
    return false;
  }
  return true;
}

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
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
