// The plugin sandbox policy: the content security policy that the application's own responses under the
// sandbox worker's asset prefix carry, so that plugin code in that worker loads scripts only from the
// application and the qmplugin scheme, compiles WebAssembly, and has no network, no eval, no nested
// workers and no objects. The policy is one JSON document built into the program; this header owns its
// record, its decoding and the rule that marks a response.
//
// Pure functions, safe from any thread; the decoded built-in value is kept by whoever installs the rule
// (the start-up wiring decodes it once).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"

namespace qm::plugins {

struct Policy {
  std::string productionAssetPrefix;   // the path prefix of the responses to mark
  std::string contentSecurityPolicy;  // the header's value
  friend bool operator==(const Policy&, const Policy&) = default;
};

// Both members required, other members (the worker's "sourcePath") ignored, object or array form.
constexpr auto describe_record(json::RecordTag<Policy>) {
  using namespace qm::json;
  return record<Policy>("Policy", Unknown::ignore, member("productionAssetPrefix", &Policy::productionAssetPrefix),
                        member("contentSecurityPolicy", &Policy::contentSecurityPolicy));
}

// The built-in document: CRLF line ends, two-space indentation, three members.
extern const std::string_view kBundledSandboxPolicyJson;

// The document as a whole input. Throws json::DecodeError with the decoder's text and position.
Policy decode_sandbox_policy_json(std::string_view text);

// Whether a response to `uri` gets the policy: the URI is of the application's own origin (the scheme
// `app_scheme` with the host "localhost", or http or https with the host "<app_scheme>.localhost") and
// its path begins with the prefix, byte for byte.
bool sandbox_policy_applies(const Policy& policy, std::string_view uri, std::string_view app_scheme);

// Sets "content-security-policy" (any letter case) to the policy's value when it applies, so that exactly
// one such header remains.
void apply_sandbox_policy(const Policy& policy, std::string_view uri, std::string_view app_scheme,
                          std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace qm::plugins
