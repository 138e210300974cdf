// SecuritySettings: the content security policies the shell applies to the pages it serves, the
// directives it must leave alone when it adds its hashes and nonces, and the switches for prototype
// freezing, the local-file protocol, the page pattern, extra capabilities and response headers. Plain
// data, read-only once the context is built.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::context {

// One policy, held as its text: directives separated by "; ", no trailing semicolon.
struct ContentSecurityPolicy {
  std::string text;
};

// The page pattern: the web application calls the shell directly, with no isolating frame between them.
enum class PagePattern : std::uint8_t { brownfield };

struct AssetProtocolSettings {
  bool enabled = false;
  std::vector<std::string> scope;  // allowed paths
};

struct SecuritySettings {
  std::optional<ContentSecurityPolicy> csp;      // "csp": pages of a packaged run
  std::optional<ContentSecurityPolicy> dev_csp;  // "devCsp": pages loaded from the development URL
  bool freeze_prototype = false;                 // "freezePrototype"
  // "dangerousDisableAssetCspModification": directives the shell adds no hash or nonce to.
  std::vector<std::string> csp_exempt_directives;
  AssetProtocolSettings asset_protocol;          // "assetProtocol"
  PagePattern pattern = PagePattern::brownfield;  // "pattern"
  // "capabilities": the main window's grant is resolved into the command authority instead.
  std::vector<nlohmann::json> capabilities;
  std::optional<std::map<std::string, std::string>> headers;  // "headers"
};

}  // namespace qm::context
