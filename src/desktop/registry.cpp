/*
 * Keeps typed registry values in a JSON document that is loaded, searched or edited, and written
 * back whole. Each public method of FileRegistry takes the mutex and loads the file, so no
 * document is cached between calls. Reads go through find_key and decode_value; writes change the
 * loaded document and end in store. Keys are flat: "a\b" is one member name directly under its
 * root, not an object nested in "a". Errors from the file helpers are rethrown as RegistryFailure,
 * the store's own error type.
 */
#include "desktop/registry.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "core/base64.h"
#include "core/command_error.h"
#include "core/files.h"

namespace qm::desktop {
namespace {

using Json = nlohmann::json;

constexpr int kFormat = 1;

std::optional<RegistryType> type_from_name(std::string_view name) {
  // The names come from registry_type_name, so reading and writing share one table. A new type
  // must be added to this list too, or its stored values are refused as unknown.
  for (auto t : {RegistryType::String, RegistryType::ExpandString, RegistryType::Dword, RegistryType::Binary}) {
    if (registry_type_name(t) == name) return t;
  }
  return std::nullopt;
}

Json encode_value(const RegistryValue& v) {
  Json out = Json::object();
  out["type"] = registry_type_name(v.type);
  switch (v.type) {
    case RegistryType::String:
    case RegistryType::ExpandString: out["data"] = v.data; break;
    case RegistryType::Dword: {
      std::uint64_t n = 0;
      for (char c : v.data) {
        // The bound is tested before multiplying, so a long digit string cannot overflow `n`. For
        // "4294967295", `n` is 429496729 before the last digit, which passes; one more digit would
        // find 4294967295 and throw.
        if (c < '0' || c > '9' || n > 0xffffffffu / 10) throw RegistryFailure("A REG_DWORD value must be a decimal number");
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // The loop alone lets through 4294967296 to 4294967299, and an empty string, which never
      // enters it. Leading zeros are accepted but not kept: "007" is stored as 7 and reads back as
      // "7".
      if (v.data.empty() || n > 0xffffffffu) throw RegistryFailure("A REG_DWORD value must be a decimal number");
      out["data"] = n;
      break;
    }
    case RegistryType::Binary: out["data"] = base64_encode(as_bytes(v.data)); break;
  }
  return out;
}

RegistryValue decode_value(const Json& v) {
  if (!v.is_object() || !v.contains("type") || !v["type"].is_string() || !v.contains("data")) {
    throw RegistryFailure("The registry file holds a malformed value");
  }
  const auto type = type_from_name(v["type"].get<std::string>());
  if (!type) throw RegistryFailure("The registry file holds a value of an unknown type");
  const Json& data = v["data"];
  switch (*type) {
    case RegistryType::String:
    case RegistryType::ExpandString:
      // A `break` in this switch leads to the malformed-value error after it; only well-formed
      // data returns from inside.
      if (!data.is_string()) break;
      return {*type, data.get<std::string>()};
    case RegistryType::Dword:
      // A negative or fractional number is not of the unsigned kind and is refused, as is one
      // above 32 bits.
      if (!data.is_number_unsigned() || data.get<std::uint64_t>() > 0xffffffffu) break;
      return {*type, std::to_string(data.get<std::uint64_t>())};
    case RegistryType::Binary: {
      if (!data.is_string()) break;
      auto bytes = base64_decode(data.get<std::string>());
      if (!bytes) break;
      return {*type, std::string(bytes->begin(), bytes->end())};
    }
  }
  throw RegistryFailure("The registry file holds a malformed value");
}

// Every key from the first component to `key` itself: "a\b\c" gives "a", "a\b", "a\b\c".
template <class F>
void for_each_key_prefix(std::string_view key, F&& f) {
  // The index runs one past the last character so that the whole key is passed too. An empty key
  // gives one call with an empty prefix.
  for (std::size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '\\') f(key.substr(0, i));
  }
}

}  // namespace

std::string_view registry_root_name(RegistryRoot root) {
  return root == RegistryRoot::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

std::string_view registry_type_name(RegistryType type) {
  switch (type) {
    case RegistryType::String: return "REG_SZ";
    case RegistryType::ExpandString: return "REG_EXPAND_SZ";
    case RegistryType::Dword: return "REG_DWORD";
    case RegistryType::Binary: return "REG_BINARY";
  }
  return "REG_NONE";
}

namespace {

// The whole file as a document; an absent file is an empty registry.
Json load(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // A file that is merely absent leaves `ec` clear. An error here means its presence could not
    // be determined, and treating that as an empty registry would let the next write replace
    // existing data.
    if (ec) throw RegistryFailure(io_error_text(ec));
    return Json{{"format", kFormat}, {"roots", Json::object()}};
  }
  std::string text;
  try {
    text = read_file(file);
  } catch (const CommandError& e) {
    throw RegistryFailure(e.message);
  }
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value. The checks on "roots" are what
  // allow the other functions to index it without testing again.
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("format") || doc["format"] != kFormat ||
      !doc.contains("roots") || !doc["roots"].is_object()) {
    throw RegistryFailure("The registry file is damaged");
  }
  return doc;
}

void store(const std::filesystem::path& directory, const std::filesystem::path& file, const Json& doc) {
  try {
    // The directory comes first because the file cannot be created without it.
    create_private_directories(directory);
    write_file_atomic(file, doc.dump(2) + "\n",
                      AtomicWriteOptions{.mode = static_cast<std::filesystem::perms>(0600)});
  } catch (const CommandError& e) {
    throw RegistryFailure(e.message);
  }
}

const Json* find_key(const Json& doc, RegistryRoot root, std::string_view key) {
  const Json& roots = doc["roots"];
  auto r = roots.find(registry_root_name(root));
  if (r == roots.end() || !r->is_object()) return nullptr;
  auto k = r->find(key);
  if (k == r->end()) return nullptr;
  if (!k->is_object()) throw RegistryFailure("The registry file holds a malformed key");
  // The pointer refers into `doc` and is valid only while that document lives unchanged.
  return &*k;
}

}  // namespace

FileRegistry::FileRegistry(std::filesystem::path directory)
    : directory_(std::move(directory)), file_(directory_ / kFileName) {}

bool FileRegistry::key_exists(RegistryRoot root, std::string_view key) {
  std::lock_guard lock(mu_);
  // The loaded document is a temporary that lasts to the end of this expression, long enough for
  // the null test.
  return find_key(load(file_), root, key) != nullptr;
}

std::optional<RegistryValue> FileRegistry::query_value(RegistryRoot root, std::string_view key,
                                                       std::string_view name) {
  std::lock_guard lock(mu_);
  // Held in a local because `k` and `v` point into it until decode_value has made its copy.
  const Json doc = load(file_);
  const Json* k = find_key(doc, root, key);
  if (!k) return std::nullopt;
  auto v = k->find(name);
  if (v == k->end()) return std::nullopt;
  return decode_value(*v);
}

void FileRegistry::set_value(RegistryRoot root, std::string_view key, std::string_view name,
                             const RegistryValue& value) {
  // Held from load to store: two threads that loaded the same document would otherwise each write
  // it back, and the later one would lose the other's edit.
  std::lock_guard lock(mu_);
  Json doc = load(file_);
  Json& keys = doc["roots"][registry_root_name(root)];
  // Indexing a missing root adds it as null, which becomes an object here.
  if (!keys.is_object()) keys = Json::object();
  // Writing into a key creates it and every parent, as the system registry does.
  for_each_key_prefix(key, [&](std::string_view prefix) {
    // Existing keys are left alone, so writing to "a\b" keeps the values already under "a".
    if (!keys.contains(prefix)) keys[std::string(prefix)] = Json::object();
  });
  keys[std::string(key)][std::string(name)] = encode_value(value);
  store(directory_, file_, doc);
}

void FileRegistry::delete_value(RegistryRoot root, std::string_view key, std::string_view name) {
  std::lock_guard lock(mu_);
  Json doc = load(file_);
  // Besides ending early, this guarantees that the indexing below finds the root and the key and
  // does not create them.
  if (!find_key(doc, root, key)) return;
  Json& k = doc["roots"][registry_root_name(root)][std::string(key)];
  // Nothing to delete means no write, so the file is neither created nor replaced.
  if (!k.contains(name)) return;
  k.erase(std::string(name));
  store(directory_, file_, doc);
}

}  // namespace qm::desktop
