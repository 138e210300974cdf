// The "entries" argument of replace_kv_prefix: the new settings rows under a key prefix, given as one
// JSON object whose member names are the row keys and whose string values are the row values (copied
// unchanged: a value holding JSON stays text). A map, not a record: no array form.
// Pure; safe from any thread.
#pragma once

#include <string>
#include <unordered_map>

#include "json/command_args.h"

namespace qm::json {

using KvEntries = std::unordered_map<std::string, std::string>;

// Decodes "entries"; throws InvalidArgs naming "entries" and the command ("invalid type: …, expected a
// map" for a non-object, "…, expected a string" for the first value in name order that is no string).
KvEntries kv_entries_from_arg(const CommandArgs& args);

}  // namespace qm::json
