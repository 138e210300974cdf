#include "restore/1_plan/program_trees.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <span>
#include <vector>

#include "backup/backup_members.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "restore/base/value_digest.h"

namespace qm::restore {

namespace {

constexpr std::string_view kInstalledRoot = "plugins";
constexpr std::string_view kShippedRoot = "bundled-plugins";

// At most `limit` bytes of the file at `path`, never through a link.
std::string read_at_most(const std::filesystem::path& path, std::uint64_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw map_errno(errno);
  std::string bytes(static_cast<std::size_t>(limit), '\0');
  std::size_t got = 0;
  if (const std::error_code ec =
          pread_full(fd.get(), 0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()), got)) {
    throw map_io_error(ec);
  }
  bytes.resize(got);
  return bytes;
}

// Steps 2 to 7 of the checked read, shared by the planning check and the later reads.
std::string read_verified_manifest(const std::filesystem::path& root,
                                   const std::optional<backup::BundledProgramSource>& shipped,
                                   const backup::CapturedFile& manifest, const backup::Checkpoint& checkpoint) {
  const std::filesystem::path path = backup::split_bundled_plugin_path(root, shipped, manifest.path);
  backup::verify_backup_member_at(path, manifest, checkpoint);
  std::string text = read_at_most(path, kMaxPluginManifestBytes + 1);
  // The verification streamed the file; this proves the bytes handed on are the planned ones too.
  if (text.size() != manifest.byte_size || sha256_hex(text) != manifest.sha256)
    throw CommandError::backup_changed("plugin manifest changed during planning");
  if (!is_valid_utf8(text)) throw CommandError::backup_incomplete("plugin manifest is not UTF-8");
  return text;
}

std::uint64_t manifest_schema_version(const nlohmann::json& manifest) {
  if (!manifest.is_object()) throw invalid_plugin_storage_version_error();
  const auto it = manifest.find("schemaVersion");
  if (it == manifest.end()) throw invalid_plugin_storage_version_error();
  const std::optional<std::uint64_t> version = json::version_number(*it);
  if (!version) throw invalid_plugin_storage_version_error();
  return *version;
}

}  // namespace

CommandError invalid_plugin_storage_version_error() {
  return CommandError::backup_incomplete("invalid plugin storage version");
}

std::optional<std::string> plugin_tree_root(std::string_view member_path) {
  const std::size_t slash = member_path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view first = member_path.substr(0, slash);
  if (first != kInstalledRoot && first != kShippedRoot) return std::nullopt;
  const std::size_t second_end = member_path.find('/', slash + 1);
  return std::string(member_path.substr(0, second_end));
}

std::string program_tree_digest(std::string_view root, const MemberMap& members, const backup::Checkpoint& checkpoint) {
  Sha256 hash;
  hash.update(kProgramTreeDigestTag);
  for (const auto& [path, file] : members) {
    backup::pass_checkpoint(checkpoint);
    const std::string_view relative = std::string_view(path).substr(root.size() + 1);
    digest_u64_le(hash, relative.size());
    hash.update(relative);
    digest_u64_le(hash, file.byte_size);
    hash.update(file.sha256);
  }
  return hash.finish_hex();
}

std::string read_plugin_manifest_checked(const std::filesystem::path& root,
                                         const std::optional<backup::BundledProgramSource>& shipped,
                                         const backup::CapturedFile& manifest, const backup::Checkpoint& checkpoint) {
  if (manifest.byte_size > kMaxPluginManifestBytes)
    throw CommandError::backup_incomplete("plugin manifest exceeds limit");
  return read_verified_manifest(root, shipped, manifest, checkpoint);
}

std::map<std::string, ProgramTreeSummary> check_plugin_tree_manifests(
    const std::filesystem::path& root, const MemberMap& members,
    const std::optional<backup::BundledProgramSource>& shipped, const backup::Checkpoint& checkpoint) {
  const auto invalid_manifest = [] { return CommandError::backup_incomplete("invalid plugin tree manifest"); };
  std::map<std::string, MemberMap> trees;
  for (const auto& [path, file] : members) {
    backup::pass_checkpoint(checkpoint);
    std::optional<std::string> tree = plugin_tree_root(path);
    if (!tree) continue;
    // A file standing where a plugin directory (or the plugin root itself) belongs has no place in a
    // tree; such an inventory is refused rather than silently narrowed.
    if (tree->size() == path.size() || tree->size() + 1 == path.size() || tree->back() == '/')
      throw invalid_manifest();
    trees[*tree].emplace(path, file);
  }

  std::map<std::string, ProgramTreeSummary> summaries;
  for (const auto& [tree, tree_members] : trees) {
    backup::pass_checkpoint(checkpoint);
    const auto manifest = tree_members.find(tree + "/manifest.json");
    if (manifest == tree_members.end() || manifest->second.byte_size > kMaxPluginManifestBytes)
      throw invalid_manifest();
    const std::string text = read_verified_manifest(root, shipped, manifest->second, checkpoint);
    nlohmann::json parsed;
    try {
      parsed = json::parse_json(text);
    } catch (const json::DecodeError& e) {
      throw map_json_error(e.what());
    }
    const std::uint64_t schema_version = manifest_schema_version(parsed);
    const std::string_view directory = std::string_view(tree).substr(tree.rfind('/') + 1);
    const auto id = parsed.find("id");
    if (id == parsed.end() || !id->is_string() || id->get_ref<const std::string&>() != directory)
      throw CommandError::backup_incomplete("plugin tree identity mismatch");
    summaries.emplace(tree, ProgramTreeSummary{program_tree_digest(tree, tree_members, checkpoint),
                                               tree_members.size(), schema_version});
  }
  return summaries;
}

std::vector<ProgramTreeComparison> compare_program_trees(const std::map<std::string, ProgramTreeSummary>& source,
                                                         const std::map<std::string, ProgramTreeSummary>& target,
                                                         const backup::Checkpoint& checkpoint) {
  std::map<std::string, ProgramTreeComparison> roots;
  for (const auto& [root, summary] : source) roots[root].source = summary;
  for (const auto& [root, summary] : target) roots[root].target = summary;
  std::vector<ProgramTreeComparison> out;
  for (auto& [root, comparison] : roots) {
    backup::pass_checkpoint(checkpoint);
    comparison.root = root;
    if (!comparison.target) comparison.kind = FileMatchKind::SourceOnly;
    else if (!comparison.source) comparison.kind = FileMatchKind::TargetOnly;
    else comparison.kind = *comparison.source == *comparison.target ? FileMatchKind::Same : FileMatchKind::Different;
    out.push_back(std::move(comparison));
  }
  return out;
}

}  // namespace qm::restore
