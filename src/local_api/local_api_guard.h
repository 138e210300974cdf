// The request guard of the loopback API and the form of every response it gives.
//
// check_local_api_request admits a request only from a direct local client (Host is the loopback address
// or "localhost" with the server's port, no Origin header), with the access token (compared through its
// SHA-256 digest in constant time), for GET and for a target of at most 16,384 bytes; the first failed
// check decides the refusal. Every answer, refusal or reply, becomes an HTTP response through
// harden_local_api_response. Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sha256.h"

namespace qm::local_api {

inline constexpr std::size_t kMaxTargetBytes = 16384;

// What the guard reads of a request: its method, its target as written, and the value of the first
// header of each of the three names (names matched without regard to case; absent: no value).
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
};

// A status number and the JSON body that goes with it.
struct LocalApiAnswer {
  unsigned status = 0;
  nlohmann::json body;
};

// {"error":{"code":…,"message":…}} with its status.
LocalApiAnswer local_api_error_response(unsigned status, std::string_view code, std::string_view message);

// Nothing when the request is admitted; otherwise the refusal (403, 401, 405 or 414).
std::optional<LocalApiAnswer> check_local_api_request(const RequestHead& head, std::uint16_t port,
                                                      const Sha256Digest& token_digest);

// The HTTP response of an answer: the status (500 when outside 100 to 999), the body as compact JSON of
// content type "application/json", and the two headers every response carries.
struct HardenedResponse {
  unsigned status = 0;
  std::string body;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};
HardenedResponse harden_local_api_response(unsigned status, std::string body_json);
HardenedResponse harden_local_api_response(const LocalApiAnswer& answer);

// The path of a request target ("/" when empty) and its query (without "?"; empty when none). An
// absolute-form target ("http://host:port/p?q") gives the path after its authority.
std::pair<std::string_view, std::string_view> split_request_target(std::string_view target);

}  // namespace qm::local_api
