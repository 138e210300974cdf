// The error codes of the loopback API, in one place: the HTTP answers carry them in their error body, the
// commands throw them as CommandError.
#pragma once

#include <string>
#include <string_view>

#include "core/command_error.h"

namespace qm::local_api::code {
inline constexpr std::string_view bind = "local-api/bind";
inline constexpr std::string_view busy = "local-api/busy";
inline constexpr std::string_view forbidden = "local-api/forbidden";
inline constexpr std::string_view invalid_input = "local-api/invalid-input";
inline constexpr std::string_view read_only = "local-api/read-only";
inline constexpr std::string_view timeout = "local-api/timeout";
inline constexpr std::string_view too_large = "local-api/too-large";
inline constexpr std::string_view unauthorized = "local-api/unauthorized";
inline constexpr std::string_view unavailable = "local-api/unavailable";
}  // namespace qm::local_api::code

namespace qm::local_api {

inline CommandError unavailable_error(std::string message) { return new_app_error_owned(code::unavailable, std::move(message)); }
inline CommandError bind_error(std::string message) { return new_app_error_owned(code::bind, std::move(message)); }
inline CommandError invalid_input_error(std::string message) {
  return new_app_error_owned(code::invalid_input, std::move(message));
}

}  // namespace qm::local_api
