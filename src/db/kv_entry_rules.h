// The rules of the key-value entries that readers beyond the settings store take as they stand: a
// plugin's stored storage schema version, which the plugin host, the open of a backup and the restore's
// program review read, and the virtual book registry, which the library and the open read. The settings
// store holds every write of `app_kv` to them (settings/kv_store.h), so no command, atomic commit or
// prefix replace leaves an entry whose library no backup of can open; the open's data rules
// (backup/data_rules.h) and the program review read the entries by the same functions.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace qm::db {

// The key of a plugin's stored schema version is this prefix and the plugin id.
inline constexpr std::string_view kPluginSchemaKeyPrefix = "quire-mark-plugin-host.schema.";
// The key of the virtual book registry: a JSON object from book id to its binding.
inline constexpr std::string_view kVirtualBooksKey = "quire-mark-virtual-books";

// The largest stored schema version, the largest version number (2^53 - 1); its text has 16 digits.
inline constexpr std::uint64_t kMaxStoredSchemaVersion = json::kMaxVersionNumber;

// A stored schema version as its strictest reader takes it: exactly the decimal text of an integer from
// 1 to kMaxStoredSchemaVersion (no sign, leading zero, fraction, exponent, white space or quotes), so at
// most 16 bytes. The value, or nothing. Every such text is also one JSON value that is a version number.
std::optional<std::uint64_t> parse_stored_schema_version(std::string_view text);

// An entry that breaks its rule: the rule's text (or the JSON reader's) and the item it concerns.
struct KvEntryFault {
  std::string text;
  std::string item;
};

// "quire-mark-plugin-host.schema.<plugin id>": one JSON value (else the reader's text, item the plugin
// id), under a valid plugin id, that is a canonical stored schema version (else "invalid stored plugin
// schema version", item the plugin id).
std::optional<KvEntryFault> plugin_schema_version_fault(std::string_view key, std::string_view value);

// The virtual book registry: one JSON value (else the reader's text, item the key), an object (else
// "invalid virtual book registry", item the key) whose every member is a binding, an object with a
// "pluginId" text that is a plugin id, a "providerId" identity text and a "key" text (else "invalid
// virtual book binding", item the book id). `each`, when set, runs before each member (a checkpoint,
// which may end the walk by throwing).
std::optional<KvEntryFault> virtual_book_registry_fault(std::string_view value, const std::function<void()>& each = {});

// The rule of an entry by its key, one of the two above; any other key has none here.
std::optional<KvEntryFault> kv_entry_fault(std::string_view key, std::string_view value);

}  // namespace qm::db
