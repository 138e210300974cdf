#include "backup/archive_member_path.h"

#include <array>
#include <set>

#include "core/command_error.h"
#include "core/hex.h"
#include "core/unicode_case.h"
#include "core/utf8.h"

namespace qm::backup {
namespace {

CommandError invalid_archive(std::string_view message) { return CommandError::backup_invalid_archive(std::string(message)); }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Device names that Windows resolves in every folder, whatever follows the first dot.
bool is_reserved_stem(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 7> kDevices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (std::string_view d : kDevices) {
    if (stem == d) return true;
  }
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view rest = std::string_view(stem).substr(3);
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  // Windows counts the superscript digits one, two and three as port numbers too.
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

bool is_portable_component(std::string_view component, bool becomes_file) {
  if (component.empty() || component == "." || component == "..") return false;
  if (becomes_file && component.size() > kMaxArchiveMemberComponentBytes) return false;
  if (component.find_first_of("\"*:<>?|") != std::string_view::npos) return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  return !is_reserved_stem(component);
}

void check_member_path(std::string_view path, bool becomes_file) {
  if (path.empty() || path.size() > kMaxArchiveMemberPathBytes || path.find('\\') != std::string_view::npos ||
      !is_valid_utf8(path)) {
    throw invalid_archive("invalid archive member path");
  }
  for (std::size_t pos = 0; pos < path.size();) {
    if (is_control(decode_utf8_at(path, pos))) throw invalid_archive("invalid archive member path");
  }
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!is_portable_component(component, becomes_file)) throw invalid_archive("non-portable archive member path");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (path != "secret.key" && path != "database.sqlite" && !path.starts_with("blobs/") && !path.starts_with("plugins/") &&
      !path.starts_with("bundled-plugins/")) {
    throw invalid_archive("unexpected archive member namespace");
  }
}

}  // namespace

void check_archive_member_path(std::string_view path) { check_member_path(path, true); }

void check_registered_member_path(std::string_view path) { check_member_path(path, false); }

DeclaredMembers check_archive_manifest(const BackupManifest& manifest) {
  if (manifest.format != kArchiveFormat || manifest.schema_version < 1 || manifest.files.empty() ||
      manifest.files.size() > kMaxBackupMembers || manifest.tables.size() > kMaxManifestTables) {
    throw invalid_archive("unsupported backup manifest");
  }
  DeclaredMembers members;
  std::set<std::string> lowered;
  std::uint64_t total = 0;
  for (const CapturedFile& file : manifest.files) {
    check_archive_member_path(file.path);
    const bool digest_ok = is_lower_hex(file.sha256, 64);
    // Two paths one lower case apart would be one file on a case-insensitive disk.
    if (!digest_ok || !lowered.insert(unicode_lower(file.path)).second) {
      throw invalid_archive("duplicate member or invalid content digest");
    }
    if (file.byte_size > kMaxBackupBytes - total) throw invalid_archive("backup is too large");
    total += file.byte_size;
    members.emplace(file.path, file);
  }
  const auto key = members.find("secret.key");
  if (!members.contains("database.sqlite") || (key != members.end() && key->second.byte_size != 32)) {
    throw invalid_archive("backup is missing its database or has an invalid credential key");
  }
  // A member may not also be the folder of another one, not even in another case.
  for (const auto& [path, file] : members) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (lowered.contains(unicode_lower(std::string_view(path).substr(0, slash)))) {
        throw invalid_archive("archive member path overlaps a file");
      }
    }
  }
  return members;
}

std::optional<CaseTwinMembers> find_case_twin_members(const BackupManifest& manifest) {
  std::map<std::string, std::string_view> first_of_lowered;
  for (const CapturedFile& file : manifest.files) {
    const auto [at, added] = first_of_lowered.emplace(unicode_lower(file.path), file.path);
    if (!added && at->second != file.path) return CaseTwinMembers{std::string(at->second), file.path};
  }
  for (const CapturedFile& file : manifest.files) {
    const std::string_view path = file.path;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string_view folder = path.substr(0, slash);
      const auto at = first_of_lowered.find(unicode_lower(folder));
      if (at != first_of_lowered.end() && at->second != folder) return CaseTwinMembers{std::string(at->second), file.path};
    }
  }
  return std::nullopt;
}

}  // namespace qm::backup
