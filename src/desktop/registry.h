// Registry: the key/value store the file associations live in, with the semantics of the per-user class
// registry the associations were designed for: two roots (the user's and the machine's), keys named by
// backslash-separated paths, and typed values under a key (the empty name is the key's default value).
// Keys are created when a value is written into them and never deleted. Data are compared exactly.
//
// `Registry` is the seam; `FileRegistry` keeps both roots in one JSON file of the local data directory,
// reads it afresh for every call and replaces it atomically on every write, so two processes using the
// same file see each other's edits (the store is not locked against other processes, just as the system
// registry is not: callers verify before and after they write). All methods are safe to call from any
// thread; a failure of the underlying store throws `RegistryFailure` with the system's error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::desktop {

enum class RegistryRoot : std::uint8_t { CurrentUser, LocalMachine };

// The value types a registry entry may carry. Only `String` (REG_SZ) is written by the application;
// the others exist because other tools write them and readers must tell them apart.
enum class RegistryType : std::uint8_t { String, ExpandString, Dword, Binary };

struct RegistryValue {
  RegistryType type = RegistryType::String;
  // Text for the two string types, decimal digits for Dword, raw bytes for Binary.
  std::string data;

  static RegistryValue text(std::string s) { return {RegistryType::String, std::move(s)}; }
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// A failure of the store itself (unreadable file, full disk, injected fault); what() is the error text.
class RegistryFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Whether the key exists.
  virtual bool key_exists(RegistryRoot root, std::string_view key) = 0;
  // The value, or nothing when the key or the value does not exist.
  virtual std::optional<RegistryValue> query_value(RegistryRoot root, std::string_view key,
                                                   std::string_view name) = 0;
  // Creates the key (and its parents) when needed and sets the value.
  virtual void set_value(RegistryRoot root, std::string_view key, std::string_view name,
                         const RegistryValue& value) = 0;
  // Deletes the value. A key or value that does not exist is not an error; the key itself stays.
  virtual void delete_value(RegistryRoot root, std::string_view key, std::string_view name) = 0;
};

// "registry.json" in the given directory (the application's local data directory). The file holds
//   {"format": 1, "roots": {"HKEY_CURRENT_USER": {"<key>": {"<value name>": {"type": "REG_SZ",
//    "data": "…"}}}, "HKEY_LOCAL_MACHINE": {…}}}
// with REG_SZ, REG_EXPAND_SZ (text), REG_DWORD (number) and REG_BINARY (Base64 text). A missing file
// is an empty registry. Writes create the directory (0700) and replace the file atomically (0600).
class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::filesystem::path directory);

  static constexpr std::string_view kFileName = "registry.json";
  const std::filesystem::path& file() const { return file_; }

  bool key_exists(RegistryRoot root, std::string_view key) override;
  std::optional<RegistryValue> query_value(RegistryRoot root, std::string_view key,
                                           std::string_view name) override;
  void set_value(RegistryRoot root, std::string_view key, std::string_view name,
                 const RegistryValue& value) override;
  void delete_value(RegistryRoot root, std::string_view key, std::string_view name) override;

 private:
  std::filesystem::path directory_;
  std::filesystem::path file_;
  std::mutex mu_;  // serialises this process's read-modify-write cycles on the file
};

std::string_view registry_root_name(RegistryRoot root);  // "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"
std::string_view registry_type_name(RegistryType type);  // "REG_SZ", "REG_EXPAND_SZ", …

}  // namespace qm::desktop
