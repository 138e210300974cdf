#include "db/kv_entry_rules.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "core/ascii.h"
#include "core/identity_text.h"
#include "json/decode_error.h"
#include "json/value.h"

namespace qm::db {

namespace {

// One JSON value of a stored text, read by the engine's strict reader with the limits of every other
// parse (a value nested past its depth budget is refused after that many bytes, never built as a tree);
// the reader's text on failure.
std::optional<nlohmann::json> parse_stored_json(std::string_view text, std::string& failure) {
  try {
    return json::parse_json(text);
  } catch (const json::DecodeError& e) {
    failure = e.text();
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> parse_stored_schema_version(std::string_view text) {
  // The canonical text begins with 1 to 9 and holds only digits; from_chars then reads all of it or
  // reports the overflow.
  if (text.empty() || text.size() > 16 || text.front() < '1' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > kMaxStoredSchemaVersion) return std::nullopt;
  return value;
}

std::optional<KvEntryFault> plugin_schema_version_fault(std::string_view key, std::string_view value) {
  const std::string_view id = key.substr(kPluginSchemaKeyPrefix.size());
  // A canonical text is also one JSON value, so the full parse runs only to tell which text a
  // refused one gets: the reader's, or the rule's.
  if (parse_stored_schema_version(value)) {
    if (is_plugin_id_text(id)) return std::nullopt;
  } else {
    std::string failure;
    if (!parse_stored_json(value, failure)) return KvEntryFault{std::move(failure), std::string(id)};
  }
  return KvEntryFault{"invalid stored plugin schema version", std::string(id)};
}

std::optional<KvEntryFault> virtual_book_registry_fault(std::string_view value, const std::function<void()>& each) {
  std::string failure;
  const std::optional<nlohmann::json> registry = parse_stored_json(value, failure);
  if (!registry) return KvEntryFault{std::move(failure), std::string(kVirtualBooksKey)};
  if (!registry->is_object()) return KvEntryFault{"invalid virtual book registry", std::string(kVirtualBooksKey)};
  for (const auto& [book_id, binding] : registry->items()) {
    if (each) each();
    const auto field = [&](const char* name) -> const std::string* {
      if (!binding.is_object()) return nullptr;
      const auto it = binding.find(name);
      return it != binding.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* plugin_id = field("pluginId");
    const std::string* provider_id = field("providerId");
    if (plugin_id == nullptr || !is_plugin_id_text(*plugin_id) || provider_id == nullptr ||
        !is_identity_text(*provider_id) || field("key") == nullptr)
      return KvEntryFault{"invalid virtual book binding", book_id};
  }
  return std::nullopt;
}

std::optional<KvEntryFault> kv_entry_fault(std::string_view key, std::string_view value) {
  if (key.starts_with(kPluginSchemaKeyPrefix)) return plugin_schema_version_fault(key, value);
  if (key == kVirtualBooksKey) return virtual_book_registry_fault(value);
  return std::nullopt;
}

}  // namespace qm::db
