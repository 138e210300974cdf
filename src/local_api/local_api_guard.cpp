/*
 * Screens a request head before it reaches the application and gives answers their HTTP form. The
 * checks run from cheap header comparisons to the token digest, then method and target length, so
 * a caller without the token learns nothing about the last two. Each refusal is built as a JSON
 * answer and still has to pass through the hardening step, which adds the fixed headers. No state
 * is kept between calls.
 */
#include "local_api/local_api_guard.h"

#include <openssl/crypto.h>

#include "json/writer.h"
#include "core/command_error.h"

namespace qm::local_api {

namespace {

constexpr std::string_view kNotLocal = "Only direct local clients are supported.";

// A header value counts as text only when every byte is a tab or printable ASCII; otherwise, and when
// the header is missing, it is the empty text.
std::string_view header_text(const std::optional<std::string_view>& value) {
  if (!value) return {};
  for (const unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return {};
  return *value;
}

// The match is exact, port included: with port 19280, "localhost:19280" passes, while "localhost",
// "LOCALHOST:19280" and "localhost:019280" do not. A missing or non-printable Host arrives here as
// empty text and fails too.
bool host_is_loopback(std::string_view host, std::uint16_t port) {
  const std::string digits = std::to_string(port);
  for (std::string_view name : {std::string_view("127.0.0.1:"), std::string_view("localhost:")}) {
    if (host.size() == name.size() + digits.size() && host.starts_with(name) && host.substr(name.size()) == digits)
      return true;
  }
  return false;
}

bool token_matches(std::string_view authorization, const Sha256Digest& token_digest) {
  constexpr std::string_view kScheme = "Bearer ";
  // "Bearer " is 7 characters, so only a value of exactly 71 goes on to be hashed. The scheme is
  // matched with its case, and "bearer " is refused.
  if (authorization.size() != kScheme.size() + 64 || !authorization.starts_with(kScheme)) return false;
  const Sha256Digest presented = Sha256().update(authorization.substr(kScheme.size())).finish();
  // Whole-digest comparison whose time does not depend on where the digests differ.
  return CRYPTO_memcmp(presented.data(), token_digest.data(), presented.size()) == 0;
}

}  // namespace

LocalApiAnswer local_api_error_response(unsigned status, std::string_view code, std::string_view message) {
  nlohmann::json error = nlohmann::json::object();
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  return {status, nlohmann::json{{"error", std::move(error)}}};
}

std::optional<LocalApiAnswer> check_local_api_request(const RequestHead& head, std::uint16_t port,
                                                      const Sha256Digest& token_digest) {
  if (!host_is_loopback(header_text(head.host), port))
    return local_api_error_response(403, error_code::local_api_forbidden, kNotLocal);
  // Presence alone refuses: an Origin header with an empty value counts as well.
  if (head.origin) return local_api_error_response(403, error_code::local_api_forbidden, kNotLocal);
  if (!token_matches(header_text(head.authorization), token_digest))
    return local_api_error_response(401, error_code::local_api_unauthorized, "A valid Quiremark access token is required.");
  if (head.method != "GET")
    return local_api_error_response(405, error_code::local_api_read_only, "This API only accepts GET requests.");
  if (head.target.size() > kMaxTargetBytes)
    return local_api_error_response(414, error_code::local_api_invalid_input, "Request URL is too long.");
  return std::nullopt;
}

HardenedResponse harden_local_api_response(unsigned status, std::string body_json) {
  HardenedResponse response;
  // A reply's status is a 16-bit number chosen by the web application, so 0 or 1000 can arrive
  // here; Beast throws when given a status above 999.
  response.status = status >= 100 && status <= 999 ? status : 500;
  response.body = std::move(body_json);
  response.headers = {{"content-type", "application/json"},
                      {"cache-control", "no-store"},
                      {"x-content-type-options", "nosniff"}};
  return response;
}

HardenedResponse harden_local_api_response(const LocalApiAnswer& answer) {
  return harden_local_api_response(answer.status, json::write_json(answer.body));
}

std::pair<std::string_view, std::string_view> split_request_target(std::string_view target) {
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    const auto path_start = target.find_first_of("/?", scheme + 3);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  std::string_view path = target;
  std::string_view query;
  // The first "?" divides the two, so "/a?b?c" gives "/a" and "b?c". Both views point into the
  // caller's buffer and nothing is percent-decoded.
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (path.empty()) path = "/";
  return {path, query};
}

}  // namespace qm::local_api
