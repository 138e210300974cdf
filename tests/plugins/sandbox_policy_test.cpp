// The plugin sandbox policy: the built-in document and its decoding (members, forms, the decoder's error
// texts), which responses the rule marks, and that a marked response leaves with exactly one policy header.
#include <gtest/gtest.h>

#include <string>

#include "json/decode_error.h"
#include "plugins/sandbox_policy.h"

namespace qm::plugins {
namespace {

// The policy is spelled out here instead of being read from the built-in document, so a change to
// that document fails the tests until this text is changed too. The decoding test compares it with
// the decoded member, and the header test with the value a marked response carries. The two
// literals join into one string, the space after the first semicolon included.
constexpr std::string_view kPolicyText =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval' qmplugin: http://qmplugin.localhost; "
    "connect-src 'none'; worker-src 'none'; object-src 'none'; base-uri 'none'";

// Success gives "no error", which matches none of the expected texts, so a document wrongly
// accepted shows up as a plain mismatch. An exception of another type passes through and fails the
// test.
std::string decode_error_text(std::string_view text) {
  try {
    decode_sandbox_policy_json(text);
  } catch (const json::DecodeError& e) {
    return e.text();
  }
  return "no error";
}

TEST(SandboxPolicy, TheBuiltInDocumentDecodesToItsTwoMembers) {
  // The document has a third member, sourcePath, which decoding passes over without an error.
  EXPECT_EQ(decode_sandbox_policy_json(kBundledSandboxPolicyJson), (Policy{"/assets/plugin-sandbox/", std::string(kPolicyText)}));
  // CRLF line ends, two-space indentation, the worker's source path as the middle member.
  EXPECT_TRUE(kBundledSandboxPolicyJson.starts_with("{\r\n  \"productionAssetPrefix\": "));
  EXPECT_NE(kBundledSandboxPolicyJson.find("\r\n  \"sourcePath\": \"/src/features/plugins/runtime/"), std::string_view::npos);
  // The first line feed must directly follow the first carriage return: after "{" the pair starts
  // at index 1 and the line feed is at 2, so 2 == 1 + 1. With bare line feeds the two sides would
  // differ.
  EXPECT_EQ(kBundledSandboxPolicyJson.find("\n"), kBundledSandboxPolicyJson.find("\r\n") + 1);
  // The array form takes its elements by position, prefix first and policy second.
  EXPECT_EQ(decode_sandbox_policy_json(R"(["/p/", "default-src 'none'"])"), (Policy{"/p/", "default-src 'none'"}));
}

TEST(SandboxPolicy, DamagedDocumentsGiveTheDecoderErrors) {
  // Columns count from 1 and show how far the decoder had read. A missing field is known only at
  // the closing brace, column 29 in the first case. A duplicate is refused at the closing quote of
  // the second key, column 54, before its value is read.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"contentSecurityPolicy":"x"})", "missing field `productionAssetPrefix` at line 1 column 29"},
      {R"({"productionAssetPrefix":"/p/"})", "missing field `contentSecurityPolicy` at line 1 column 31"},
      {R"({"productionAssetPrefix":null,"contentSecurityPolicy":"x"})",
       "invalid type: null, expected a string at line 1 column 29"},
      {R"({"productionAssetPrefix":"/a/","productionAssetPrefix":"/b/"})",
       "duplicate field `productionAssetPrefix` at line 1 column 54"},
      {R"(["/p/"])", "invalid length 1, expected struct Policy with 2 elements at line 1 column 7"},
      {"5", "invalid type: integer `5`, expected struct Policy at line 1 column 1"},
      {R"({"productionAssetPrefix":"/p/","contentSecurityPolicy":"x"} x)", "trailing characters at line 1 column 61"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(decode_error_text(text), error) << text;
}

TEST(SandboxPolicy, OnlyTheApplicationsOwnResponsesUnderThePrefixAreMarked) {
  const Policy policy = decode_sandbox_policy_json(kBundledSandboxPolicyJson);
  // The application's own scheme counts with host localhost, and http or https with host
  // trellis.localhost; the host must match whole, so xtrellis.localhost fails. The prefix ends in
  // a slash and is compared with case: the bare folder with its slash is marked, without it not. A
  // query doesn't matter, and text that is no URL gives false instead of an exception.
  const std::pair<std::string_view, bool> cases[] = {
      {"trellis://localhost/assets/plugin-sandbox/worker.js", true},
      {"http://trellis.localhost/assets/plugin-sandbox/worker.js", true},
      {"https://trellis.localhost/assets/plugin-sandbox/worker.js?v=1", true},
      {"trellis://localhost/assets/plugin-sandbox/", true},
      {"trellis://localhost/assets/plugin-sandbox", false},
      {"trellis://localhost/Assets/plugin-sandbox/x.js", false},
      {"trellis://localhost/index.html", false},
      {"trellis://localhost", false},
      {"trellis://example.com/assets/plugin-sandbox/worker.js", false},
      {"http://localhost/assets/plugin-sandbox/worker.js", false},
      {"http://xtrellis.localhost/assets/plugin-sandbox/worker.js", false},
      {"qmplugin://localhost/assets/plugin-sandbox/worker.js", false},
      {"http://qmplugin.localhost/assets/plugin-sandbox/worker.js", false},
      {"qmblob://localhost/assets/plugin-sandbox/worker.js", false},
      {"https://example.com/assets/plugin-sandbox/worker.js", false},
      {"not a url", false},
  };
  for (const auto& [uri, marked] : cases) EXPECT_EQ(sandbox_policy_applies(policy, uri, "trellis"), marked) << uri;
}

TEST(SandboxPolicy, AMarkedResponseKeepsExactlyOnePolicyHeader) {
  const Policy policy = decode_sandbox_policy_json(kBundledSandboxPolicyJson);
  // Two policy headers in different case, so a comparison that minded case would leave one behind.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/html"}, {"Content-Security-Policy", "default-src 'self'"}, {"content-security-policy", "x"}};
  apply_sandbox_policy(policy, "trellis://localhost/assets/plugin-sandbox/worker.js", "trellis", headers);
  // Both earlier values are gone and one lower-case header carries the policy. The vectors are
  // compared in order, so the unrelated Content-Type must also keep its place in front.
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Content-Type", "text/html"}, {"content-security-policy", std::string(kPolicyText)}}));
  // Its value differs from the sandbox policy, so a replacement on this unmarked address would
  // show. The header must stay as it was, neither removed nor doubled.
  std::vector<std::pair<std::string, std::string>> other = {{"content-security-policy", "default-src 'self'"}};
  apply_sandbox_policy(policy, "trellis://localhost/index.html", "trellis", other);
  EXPECT_EQ(other, (std::vector<std::pair<std::string, std::string>>{{"content-security-policy", "default-src 'self'"}}));
}

}  // namespace
}  // namespace qm::plugins
