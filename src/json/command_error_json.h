// The JSON form of a CommandError, the rejection of a failed command: an object with the text members
// "code" and "message", in that order (which is also their key order on the value path).
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/command_error.h"

namespace qm::json {

nlohmann::json command_error_to_value(const CommandError& error);
// {"code":"…","message":"…"} as compact text.
std::string command_error_json(const CommandError& error);

}  // namespace qm::json
