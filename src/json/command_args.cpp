#include "json/command_args.h"

#include <fmt/format.h>

#include "core/command_error.h"

namespace qm::json {

InvalidArgs::InvalidArgs(std::string_view key, std::string_view command, std::string_view error)
    : text_(fmt::format("invalid args `{}` for command `{}`: {}", key, command, error)) {}

const nlohmann::json& CommandArgs::find(std::string_view key, bool optional) const {
  static const nlohmann::json kNull;
  if (payload_ == nullptr)
    throw InvalidArgs(key, command_,
                      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command_, key));
  if (payload_->is_object()) {
    const auto it = payload_->find(key);
    if (it != payload_->end()) return *it;
  }
  if (optional) return kNull;
  throw InvalidArgs(key, command_, fmt::format("command {} missing required key {}", command_, key));
}

std::vector<std::uint8_t> byte_body_from_json(std::string_view command, const nlohmann::json& body) {
  try {
    return decode_value<std::vector<std::uint8_t>>(body);
  } catch (const DecodeError& e) {
    throw internal_error(fmt::format("{}: unsupported JSON body: {}", command, e.text()));
  }
}

}  // namespace qm::json
