/*
 * Turns a member path or a whole manifest into accepted data or a thrown refusal. Both path checks
 * share one helper that throws the broken rule's text. The manifest check applies the file rule to
 * each member while it fills a map of members and a set of lower-cased paths, then looks for
 * folder overlaps in a second pass that needs the set complete. The twin search makes the same
 * lower-case comparisons without throwing, so that a caller can explain a refusal.
 */
#include "backup/archive_member_path.h"

#include <set>

#include "blobs/blob_key.h"
#include "core/command_error.h"
#include "core/hex.h"
#include "core/member_path_rule.h"
#include "core/unicode_case.h"
#include "secrets/secret_key_file.h"

namespace qm::backup {

CommandError member_refusal(CommandError error, std::string_view path, bool name_member) {
  return name_member ? naming_item(std::move(error), describe_backup_member(path)) : std::move(error);
}

namespace {

CommandError invalid_archive(std::string_view message) { return CommandError::backup_invalid_archive(std::string(message)); }

void check_member_path(std::string_view path, bool becomes_file) {
  if (const std::optional<std::string_view> fault = archive_member_path_fault(path, becomes_file)) {
    throw invalid_archive(*fault);
  }
}

}  // namespace

void check_archive_member_path(std::string_view path) { check_member_path(path, true); }

void check_registered_member_path(std::string_view path) { check_member_path(path, false); }

std::string describe_backup_member(std::string_view path) {
  std::string text(path);
  // The path may be one that has just failed its check, since refusals are described through here
  // too.
  if (path.starts_with(blobs::kStorageUriPrefix)) {
    text += " (blob key " + blobs::decode_blob_file_name(path.substr(blobs::kStorageUriPrefix.size())) + ")";
  }
  return text;
}

DeclaredMembers check_archive_manifest(const BackupManifest& manifest, bool name_members) {
  // The counts are bounded before the loop below does work for each file.
  if (manifest.format != kArchiveFormat || manifest.schema_version < 1 || manifest.files.empty() ||
      manifest.files.size() > kMaxBackupMembers || manifest.tables.size() > kMaxManifestTables) {
    throw invalid_archive("unsupported backup manifest");
  }
  DeclaredMembers members;
  std::set<std::string> lowered;
  std::uint64_t total = 0;
  for (const CapturedFile& file : manifest.files) {
    try {
      check_archive_member_path(file.path);
    } catch (CommandError& e) {
      throw member_refusal(std::move(e), file.path, name_members);
    }
    const bool digest_ok = is_lower_hex(file.sha256, 64);
    // Two paths one lower case apart would be one file on a case-insensitive disk.
    if (!digest_ok || !lowered.insert(unicode_lower(file.path)).second) {
      throw member_refusal(invalid_archive("duplicate member or invalid content digest"), file.path, name_members);
    }
    // `total` never exceeds the limit, so the subtraction cannot wrap, as adding first could. With
    // a limit of 100 and 90 counted, a size of 10 passes and 11 is refused.
    if (file.byte_size > kMaxBackupBytes - total) throw invalid_archive("backup is too large");
    total += file.byte_size;
    // Always inserts: an equal path would already have failed on its lower case.
    members.emplace(file.path, file);
  }
  const auto key = members.find(std::string(secrets::kSecretKeyFileName));
  // The key file is optional, but when present it must be 32 bytes.
  if (!members.contains("database.sqlite") || (key != members.end() && key->second.byte_size != 32)) {
    throw invalid_archive("backup is missing its database or has an invalid credential key");
  }
  // A member may not also be the folder of another one, not even in another case.
  for (const auto& [path, file] : members) {
    // For "blobs/a/b" this tests "blobs" and "blobs/a". The full path is left out because the set
    // always holds it.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (lowered.contains(unicode_lower(std::string_view(path).substr(0, slash)))) {
        throw member_refusal(invalid_archive("archive member path overlaps a file"), path, name_members);
      }
    }
  }
  return members;
}

std::optional<CaseTwinMembers> find_case_twin_members(const BackupManifest& manifest) {
  std::map<std::string, std::string_view> first_of_lowered;
  for (const CapturedFile& file : manifest.files) {
    const auto [at, added] = first_of_lowered.emplace(unicode_lower(file.path), file.path);
    // An exact duplicate is no twin and is passed over.
    if (!added && at->second != file.path) return CaseTwinMembers{std::string(at->second), file.path};
  }
  // A second pass, because a folder may meet a member listed after it.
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
