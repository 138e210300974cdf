// The records of the loopback API: the stored credentials `Config`, the status `LocalApiStatus` the
// commands answer, the web application's `Reply` to one request and the `LocalApiRequest` event that
// carries a request to it; with the access token, the loopback port rule and the credential check.
// Pure values and functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace qm::local_api {

// The name of the secret that holds the credentials, as the JSON text of a `Config`.
inline constexpr std::string_view kConnectionSecret = "local-api.connection";

// The local API credentials. After a successful load the token is empty (and `enabled` false) or 64
// hexadecimal digits of either case.
struct Config {
  bool enabled = false;
  std::string token;
  friend bool operator==(const Config&, const Config&) = default;
};

constexpr auto describe_record(json::RecordTag<Config>) {
  using namespace qm::json;
  return record<Config>("Config", Unknown::ignore, member("enabled", &Config::enabled), member("token", &Config::token));
}

struct LocalApiStatus {
  bool enabled = false;
  bool running = false;
  std::string base_url;
  std::optional<std::string> error_code;
};

constexpr auto describe_record(json::RecordTag<LocalApiStatus>) {
  using namespace qm::json;
  return record<LocalApiStatus>("LocalApiStatus", Unknown::ignore, member("enabled", &LocalApiStatus::enabled),
                                member("running", &LocalApiStatus::running),
                                member("baseUrl", &LocalApiStatus::base_url),
                                member("errorCode", &LocalApiStatus::error_code));
}

// The web application's answer to one request: the HTTP status and the body (any JSON value; null is a
// body, not an absence).
struct Reply {
  std::uint16_t status = 0;
  nlohmann::json body;
};

constexpr auto describe_record(json::RecordTag<Reply>) {
  using namespace qm::json;
  return record<Reply>("Reply", Unknown::ignore, member("status", &Reply::status), member("body", &Reply::body));
}

// The payload of the event "local-api-request".
struct LocalApiRequest {
  std::string id;
  std::string session;
  std::string path;
  std::string query;
};

constexpr auto describe_record(json::RecordTag<LocalApiRequest>) {
  using namespace qm::json;
  return record<LocalApiRequest>("LocalApiRequest", Unknown::ignore, member("id", &LocalApiRequest::id),
                                 member("session", &LocalApiRequest::session),
                                 member("path", &LocalApiRequest::path), member("query", &LocalApiRequest::query));
}

// {"enabled":…,"token":…}: the stored plain value of the credentials.
std::string encode_local_api_config_json(const Config& config);
std::string encode_local_api_status_json(const LocalApiStatus& status);
std::string encode_local_api_request_event(const LocalApiRequest& request);

// The stored text as a `Config`, checked: the token empty with `enabled` false, or exactly 64 characters
// of 0-9, a-f, A-F. A text that does not decode and a value that fails the check both give
// "secrets/unavailable" "Invalid local API credentials" (the decoder's text would quote the secret).
Config parse_local_api_config(std::string_view stored);
bool local_api_config_is_valid(const Config& config);

// Two random version-4 UUIDs, each as 32 lower-case hexadecimal digits, joined: 64 characters.
std::string new_local_api_token();

// 19281 when the application identifier ends with ".dev", else 19280.
std::uint16_t local_api_port(std::string_view identifier);
// "http://127.0.0.1:" followed by the port.
std::string local_api_base_url(std::uint16_t port);

}  // namespace qm::local_api
