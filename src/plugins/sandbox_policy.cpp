/*
 * Decides from a response's URI whether it is one of the sandbox worker's assets and, if so,
 * replaces its policy header. The headers stay untouched when the URI does not parse, has another
 * origin or lies outside the prefix.
 */
#include "plugins/sandbox_policy.h"

#include <algorithm>

#include "core/url.h"
#include "core/ascii.h"
#include "json/decode.h"

namespace qm::plugins {

const std::string_view kBundledSandboxPolicyJson =
    "{\r\n"
    "  \"productionAssetPrefix\": \"/assets/plugin-sandbox/\",\r\n"
    "  \"sourcePath\": \"/src/features/plugins/runtime/sandboxWorker.ts\",\r\n"
    "  \"contentSecurityPolicy\": \"default-src 'none'; script-src 'self' 'wasm-unsafe-eval' qmplugin: "
    "http://qmplugin.localhost; connect-src 'none'; worker-src 'none'; object-src 'none'; base-uri 'none'\"\r\n"
    "}\r\n";

Policy decode_sandbox_policy_json(std::string_view text) { return json::decode_json<Policy>(text); }

bool sandbox_policy_applies(const Policy& policy, std::string_view uri, std::string_view app_scheme) {
  const std::optional<Url> url = parse_url(uri);
  if (!url) return false;
  // The 10 is the length of ".localhost"; with the size fixed, the prefix and suffix tests amount
  // to equality. For the scheme "app", "app.localhost" has 3 + 10 = 13 characters and passes,
  // while "app.x.localhost" has 15 and fails.
  const bool own_origin = (url->scheme == app_scheme && url->host == "localhost") ||
                          ((url->scheme == "http" || url->scheme == "https") && url->host.size() == app_scheme.size() + 10 &&
                           url->host.starts_with(app_scheme) && url->host.ends_with(".localhost"));
  return own_origin && url->path.starts_with(policy.productionAssetPrefix);
}

void apply_sandbox_policy(const Policy& policy, std::string_view uri, std::string_view app_scheme,
                          std::vector<std::pair<std::string, std::string>>& headers) {
  if (!sandbox_policy_applies(policy, uri, app_scheme)) return;
  // Every earlier copy goes first, because browsers enforce several such headers together.
  std::erase_if(headers, [](const auto& h) { return ascii_iequals(h.first, "content-security-policy"); });
  headers.emplace_back("content-security-policy", policy.contentSecurityPolicy);
}

}  // namespace qm::plugins
