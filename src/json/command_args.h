// CommandArgs: finding and decoding the named arguments of one IPC call. The payload is the JSON value
// the shell received (normally an object, members visited in ascending name order) or a raw body; each
// argument is looked up by its exact camelCase key and decoded on the parsed-value path of decode.h. Any
// failure becomes InvalidArgs, whose text "invalid args `{key}` for command `{cmd}`: {error}" rejects the
// call as a plain JSON string (not a CommandError object), before the command takes any state.
//
// A CommandArgs borrows the payload, which must outlive it; decoding keeps no state, so calls may decode
// concurrently. Arguments are decoded in the order of the command's parameters; the first failure wins.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/decode.h"

namespace qm::json {

// The rejection of a call whose argument failed to decode; text() is the whole rejection string.
class InvalidArgs : public std::exception {
 public:
  InvalidArgs(std::string_view key, std::string_view command, std::string_view error);
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class CommandArgs {
 public:
  // A JSON payload; a value that is not an object has no arguments.
  CommandArgs(std::string_view command, const nlohmann::json& payload) : command_(command), payload_(&payload) {}
  // The shell's call body: a JSON value or raw bytes.
  CommandArgs(std::string_view command, const std::variant<nlohmann::json, std::vector<std::uint8_t>>& body)
      : command_(command), payload_(std::get_if<nlohmann::json>(&body)) {}
  // A raw (bytes) payload, which carries no named arguments.
  static CommandArgs raw(std::string_view command) { return CommandArgs(command); }

  std::string_view command() const { return command_; }

  // A required argument: absent gives "command {cmd} missing required key {key}"; null is decoded like
  // any other value (and so refused by every kind but the optional ones and any JSON value).
  template <class T>
  T required(std::string_view key) const {
    const nlohmann::json& v = find(key, /*optional=*/false);
    return decode_arg<T>(key, v);
  }

  // An optional argument: absent or null gives nullopt.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const nlohmann::json& v = find(key, /*optional=*/true);
    if (v.is_null()) return std::nullopt;
    return decode_arg<T>(key, v);
  }

 private:
  explicit CommandArgs(std::string_view command) : command_(command), payload_(nullptr) {}
  // The member's value, null for an absent optional one; throws InvalidArgs for the lookup failures.
  const nlohmann::json& find(std::string_view key, bool optional) const;

  template <class T>
  T decode_arg(std::string_view key, const nlohmann::json& v) const {
    try {
      return decode_value<T>(v);
    } catch (const DecodeError& e) {
      throw InvalidArgs(key, command_, e.text());
    }
  }

  std::string_view command_;
  const nlohmann::json* payload_;  // nullptr: raw payload
};

// The body of a raw-data command (blob_write_chunk_raw, put_blob, library_put_cover) that arrived as
// JSON: an array of integers 0 to 255, one byte each. Anything else throws CommandError "internal" with
// "{command}: unsupported JSON body: {error}" ("invalid type: map, expected a sequence",
// "invalid value: integer `256`, expected u8").
std::vector<std::uint8_t> byte_body_from_json(std::string_view command, const nlohmann::json& body);

}  // namespace qm::json
