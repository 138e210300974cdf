#include "json/command_error_json.h"

#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace qm::json {

nlohmann::json command_error_to_value(const CommandError& error) {
  return nlohmann::json{{"code", error.code}, {"message", error.message}};
}

std::string command_error_json(const CommandError& error) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  w.begin_object();
  w.key("code");
  w.string(error.code);
  w.key("message");
  w.string(error.message);
  w.end_object();
  return out;
}

}  // namespace qm::json
