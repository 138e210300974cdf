/*
 * Turns the API's records into JSON text through their record descriptions, and reads the stored
 * credentials back under one validity rule. Token creation yields the form that rule and the
 * request guard's length check expect.
 */
#include "local_api/local_api_records.h"

#include "core/command_error.h"
#include "core/hex.h"
#include "core/uuid.h"
#include "json/decode.h"
#include "json/encode.h"

namespace qm::local_api {

std::string encode_local_api_config_json(const Config& config) { return json::encode_json_text(config); }
std::string encode_local_api_status_json(const LocalApiStatus& status) { return json::encode_json_text(status); }
std::string encode_local_api_request_event(const LocalApiRequest& request) {
  return json::encode_json_text(request);
}

bool local_api_config_is_valid(const Config& config) {
  // Enabled without a token is the refused pair; a disabled API may keep its token.
  if (config.token.empty()) return !config.enabled;
  return is_hex(config.token, 64);
}

Config parse_local_api_config(std::string_view stored) {
  Config config;
  try {
    config = json::decode_json<Config>(stored);
  } catch (const json::DecodeError&) {
    throw CommandError::secrets_unavailable("Invalid local API credentials");
  }
  if (!local_api_config_is_valid(config)) throw CommandError::secrets_unavailable("Invalid local API credentials");
  return config;
}

std::string new_local_api_token() {
  std::string token;
  token.reserve(64);
  for (int half = 0; half < 2; ++half) {
    // A UUID's text has 36 characters, 4 of them hyphens, so each pass adds 32.
    for (const char c : new_uuid_v4())
      if (c != '-') token += c;
  }
  return token;
}

// Different ports let a ".dev" application and another listen at once.
std::uint16_t local_api_port(std::string_view identifier) { return identifier.ends_with(".dev") ? 19281 : 19280; }

std::string local_api_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace qm::local_api
