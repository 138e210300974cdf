/*
 * Stores header rules by window label and runs a window's rules in turn over one response's
 * headers, so a later rule sees what an earlier one changed.
 */
#include "shell/response_header_rules.h"

#include "shell/app.h"

namespace qm::shell {

void WindowResponseRules::add(std::string label, ResponseHeaderRule rule) {
  std::lock_guard lock(mu_);
  rules_[std::move(label)].push_back(std::move(rule));
}

std::vector<ResponseHeaderRule> WindowResponseRules::of(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = rules_.find(label);
  return it == rules_.end() ? std::vector<ResponseHeaderRule>{} : it->second;
}

void apply_response_header_rules(const App& app, std::string_view label, std::string_view uri, Headers& headers) {
  const WindowResponseRules* rules = app.try_state<WindowResponseRules>();
  if (rules == nullptr) return;
  // of() returns a copy, so a rule added meanwhile first applies to the next response.
  for (const ResponseHeaderRule& rule : rules->of(label)) rule(uri, headers);
}

}  // namespace qm::shell
