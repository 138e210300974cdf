#include "plugins/plugin_staging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/ascii.h"
#include "core/base64.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "core/zip_archive.h"
#include "plugins/plugin_ids.h"
#include "plugins/plugin_tree_files.h"

namespace qm::plugins {
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail_errno() { return fail_io(std::error_code(errno, std::generic_category())); }

constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// A staging directory that is removed with its tree unless it became the candidate. Removal failures
// are ignored: the staging directory's name is private, and nothing reads a leftover one.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path staging) : staging_(std::move(staging)) {}
  ~StagingGuard() {
    if (armed_) {
      std::error_code ec;
      fs::remove_all(staging_, ec);
    }
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  void release() { armed_ = false; }

 private:
  fs::path staging_;
  bool armed_ = true;
};

// The last step of every staging: the staging directory takes the candidate's place.
std::expected<void, std::string> finalize_candidate(const fs::path& staging, const fs::path& candidate) {
  std::error_code ec;
  fs::rename(staging, candidate, ec);
  if (ec) return fail(finalize_candidate_error(ec));
  return {};
}

// The paths of a new candidate, drawn once the source has passed its checks.
std::expected<StagingSlot, std::string> allocate_staging(const fs::path& app_data_dir) {
  auto dir = plugins_dir(app_data_dir);
  if (!dir) return fail(std::move(dir.error()));
  return create_plugin_staging_dir(*dir);
}

// The written staging directory becomes the candidate; the reply names it.
std::expected<StagedPlugin, std::string> finalized(StagingGuard& guard, StagingSlot& slot, std::string id,
                                                   std::string manifest) {
  if (auto done = finalize_candidate(slot.staging, slot.candidate); !done) return fail(std::move(done.error()));
  guard.release();
  return StagedPlugin{std::move(slot.token), std::move(id), std::move(manifest)};
}

// Creates (or truncates) a plain file without following a link in its place, mode 0644 less the umask.
std::expected<UniqueFd, std::string> create_plain_file(const fs::path& target) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail_errno();
  return fd;
}

std::expected<void, std::string> close_written(UniqueFd& fd) {
  if (fd.close() != 0) return fail_errno();
  return {};
}

// Parent folders made so far by one staging, so that an archive of many files in few folders asks the
// file system for each folder once.
class FolderMaker {
 public:
  std::expected<void, std::string> parents_of(const fs::path& target) {
    const fs::path parent = target.parent_path();
    if (made_.contains(parent.native())) return {};
    if (const std::error_code ec = make_private_directories(parent)) return fail_io(ec);
    made_.insert(parent.native());
    return {};
  }

 private:
  std::unordered_set<std::string> made_;
};

std::string normalised_zip_name(std::string_view stored) {
  std::string name(stored);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// The part of a normalised name below the plugin's prefix, or nothing when the entry is not installed:
// a directory entry, a name that leaves the archive, one outside the prefix or equal to it, or one with an
// empty, hidden or "__MACOSX" part.
std::optional<std::string_view> installed_rest(std::string_view stored, std::string_view normalised,
                                               std::string_view prefix) {
  if (stored.ends_with('/') || stored.ends_with('\\')) return std::nullopt;
  if (!is_enclosed_zip_name(normalised)) return std::nullopt;
  if (!normalised.starts_with(prefix) || normalised.size() == prefix.size()) return std::nullopt;
  const std::string_view rest = normalised.substr(prefix.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view part = rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    if (part.empty() || part.front() == '.' || part == "__MACOSX") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return rest;
}

struct ManifestEntry {
  ZipEntry entry;
  std::string prefix;  // "" for the root layout, else "<folder>/"
};

// The first pass: where the plugin lies in the archive.
std::expected<ManifestEntry, std::string> find_manifest_entry(const ZipArchive& archive) {
  std::optional<ManifestEntry> found;
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = archive.entry_at(i);
    if (!entry) return fail(std::move(entry.error()));
    const std::string name = normalised_zip_name(entry->name);
    if (name == kManifestFileName) {
      // The root layout wins at once, whatever folder was found before it.
      return ManifestEntry{std::move(*entry), ""};
    }
    constexpr std::string_view kNestedManifest = "/manifest.json";
    if (name.ends_with(kNestedManifest) && std::count(name.begin(), name.end(), '/') == 1) {
      if (found) return fail("the zip contains more than one plugin folder");
      std::string prefix = name.substr(0, name.size() - kManifestFileName.size());
      found = ManifestEntry{std::move(*entry), std::move(prefix)};
    }
  }
  if (!found) return fail("manifest.json not found in the zip");
  return std::move(*found);
}

// The folders above a file at a '/'-separated path inside the candidate.
std::size_t folder_depth(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// The bounds pass over the archive, before anything of it is read or written: every entry that would be
// installed is admitted by its declared size (which caps what the reader inflates) and its depth.
std::optional<std::string> check_zip_bounds(const ZipArchive& archive, std::string_view prefix) {
  CandidateBudget budget;
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = archive.entry_at(i);
    if (!entry) return std::move(entry.error());
    const std::string name = normalised_zip_name(entry->name);
    const auto rest = installed_rest(entry->name, name, prefix);
    if (!rest) continue;
    if (auto refused = CandidateBudget::admit_depth(folder_depth(*rest), *rest)) return refused;
    if (auto refused = budget.admit_file(entry->declared_size, *rest)) return refused;
  }
  return std::nullopt;
}

// The size a payload file will have once written: the Base64 text's decoded length (a text that does not
// decode is refused later by its path), or the text's own.
std::uint64_t payload_file_size(const PluginFile& file) {
  if (file.encoding != "base64") return file.content.size();
  const std::string_view text = file.content;
  std::uint64_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with('=')) padding = 1;
  return (text.size() / 4) * 3 - std::min<std::uint64_t>(padding, (text.size() / 4) * 3);
}

// A valid payload path: 1 to 256 bytes, '/'-separated parts that are non-empty, not hidden, and made
// of ASCII letters, digits, '-', '_' and '.'.
bool is_valid_payload_path(std::string_view path) {
  if (path.empty() || path.size() > 256) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part.front() == '.') return false;
    for (const char c : part) {
      const bool allowed = is_ascii_alnum(c) || c == '-' || c == '_' || c == '.';
      if (!allowed) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool is_enclosed_zip_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with('/')) return false;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  if (drive) return false;
  long depth = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<StagedPlugin, std::string> stage_plugin_dir(const fs::path& app_data_dir, const fs::path& src_dir) {
  std::error_code ec;
  if (!fs::is_directory(src_dir, ec)) return fail("the selected path is not a folder");
  // A manifest that is a link would be left out of the copy, giving a candidate without one.
  const fs::path manifest_path = src_dir / kManifestFileName;
  std::optional<std::string> manifest;
  if (fs::is_regular_file(fs::symlink_status(manifest_path, ec))) {
    try {
      manifest = read_file(manifest_path);
    } catch (const CommandError&) {
    }
  }
  if (!manifest || !is_valid_utf8(*manifest)) return fail("manifest.json not found in the selected folder");
  auto id = parse_staged_plugin_manifest(*manifest);
  if (!id) return fail(std::move(id.error()));
  // The whole folder is judged before anything is staged; the copy judges again what it finds, should the
  // folder change in between.
  CandidateBudget judged;
  if (auto walked = copy_tree(posix_file_system(), src_dir, src_dir, {.budget = &judged, .admit_only = true});
      !walked) {
    return fail(std::move(walked.error()));
  }
  auto slot = allocate_staging(app_data_dir);
  if (!slot) return fail(std::move(slot.error()));

  StagingGuard guard(slot->staging);
  CandidateBudget budget;
  if (auto copied = copy_tree(posix_file_system(), src_dir, slot->staging, {.budget = &budget}); !copied) {
    return fail(std::move(copied.error()));
  }
  return finalized(guard, *slot, std::move(*id), std::move(*manifest));
}

std::expected<StagedPlugin, std::string> stage_plugin_zip(const fs::path& app_data_dir, const fs::path& zip_path) {
  // Not blocking on a FIFO: the archive reader then fails on it like on any other file that is no zip.
  UniqueFd fd(::open(zip_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot open zip: " + io_error_text(std::error_code(errno, std::generic_category())));
  auto archive = ZipArchive::open(std::move(fd));
  if (!archive) return fail("not a valid zip archive: " + archive.error());
  if (archive->entry_count() > kCandidateMaxFiles) {
    return fail("plugin archive exceeds " + std::to_string(kCandidateMaxFiles) + " entries");
  }

  auto manifest_entry = find_manifest_entry(*archive);
  if (!manifest_entry) return fail(std::move(manifest_entry.error()));
  const std::string& prefix = manifest_entry->prefix;
  const std::string manifest_name = normalised_zip_name(manifest_entry->entry.name);
  // A manifest the extraction would skip (a folder named "..", "C:" …) would leave a candidate without one.
  if (!installed_rest(manifest_entry->entry.name, manifest_name, prefix)) {
    return fail("manifest.json not found in the zip");
  }
  // Before the manifest is read: it may be the entry that inflates beyond every bound.
  if (auto refused = check_zip_bounds(*archive, prefix)) return fail(std::move(*refused));
  auto manifest = archive->read_string(manifest_entry->entry);
  if (!manifest) return fail(std::move(manifest.error()));
  if (!is_valid_utf8(*manifest)) return fail(std::string(kNotUtf8Text));

  auto id = parse_staged_plugin_manifest(*manifest);
  if (!id) return fail(std::move(id.error()));
  auto slot = allocate_staging(app_data_dir);
  if (!slot) return fail(std::move(slot.error()));

  // The second pass reads the archive already open: a file replaced on disk between the passes cannot
  // put another manifest into the candidate than the one judged above.
  StagingGuard guard(slot->staging);
  if (const std::error_code ec = make_private_directories(slot->staging)) return fail_io(ec);
  FolderMaker folders;
  std::unordered_set<std::string> written;
  const std::uint64_t count = archive->entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = archive->entry_at(i);
    if (!entry) return fail(std::move(entry.error()));
    const std::string name = normalised_zip_name(entry->name);
    const auto rest = installed_rest(entry->name, name, prefix);
    if (!rest) continue;
    // The manifest judged above must be the one written.
    if (!written.insert(name).second) return fail("duplicate entry in zip: " + name);
    const fs::path target = slot->staging / fs::path(std::string(*rest));
    if (auto made = folders.parents_of(target); !made) return fail(std::move(made.error()));
    auto file = create_plain_file(target);
    if (!file) return fail(std::move(file.error()));
    const int out = file->get();
    auto copied = archive->read_chunks(*entry, [out](std::span<const char> chunk) -> std::expected<void, std::string> {
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
      if (const std::error_code wec = write_all(out, bytes)) return fail_io(wec);
      return {};
    });
    if (!copied) return fail(std::move(copied.error()));
    if (auto closed = close_written(*file); !closed) return fail(std::move(closed.error()));
  }
  return finalized(guard, *slot, std::move(*id), std::move(*manifest));
}

std::expected<StagedPlugin, std::string> stage_plugin_files(const fs::path& app_data_dir, std::string_view id,
                                                            const std::vector<PluginFile>& files) {
  if (!is_valid_plugin_id(id)) return fail("invalid plugin id");
  const PluginFile* manifest = nullptr;
  for (const PluginFile& file : files) {
    if (file.path == kManifestFileName) {
      manifest = &file;
      break;
    }
  }
  if (!manifest) return fail("manifest.json missing");
  // The content as sent, whatever its encoding says.
  auto manifest_id = parse_staged_plugin_manifest(manifest->content, id);
  if (!manifest_id) return fail(std::move(manifest_id.error()));
  // A repeated path is refused like an invalid one: the manifest validated above must be the one written.
  std::unordered_set<std::string_view> seen;
  CandidateBudget budget;
  for (const PluginFile& file : files) {
    if (!is_valid_payload_path(file.path) || !seen.insert(file.path).second) {
      return fail("invalid file path in plugin payload: " + file.path);
    }
    if (auto refused = CandidateBudget::admit_depth(folder_depth(file.path), file.path)) return fail(std::move(*refused));
    if (auto refused = budget.admit_file(payload_file_size(file), file.path)) return fail(std::move(*refused));
  }
  auto slot = allocate_staging(app_data_dir);
  if (!slot) return fail(std::move(slot.error()));

  StagingGuard guard(slot->staging);
  if (auto done = finalize_staged_files(files, slot->staging, slot->candidate); !done) return fail(std::move(done.error()));
  guard.release();
  return StagedPlugin{std::move(slot->token), std::string(id), manifest->content};
}

std::expected<void, std::string> finalize_staged_files(const std::vector<PluginFile>& files, const fs::path& staging,
                                                       const fs::path& candidate) {
  FolderMaker folders;
  for (const PluginFile& file : files) {
    const fs::path target = staging / fs::path(file.path);
    if (auto made = folders.parents_of(target); !made) return fail(std::move(made.error()));
    std::optional<std::vector<std::uint8_t>> decoded;
    if (file.encoding == "base64") {
      decoded = base64_decode(file.content);
      if (!decoded) {
        return fail("invalid base64 payload for " + file.path +
                    ": not canonical Base64 of the standard alphabet with '=' padding");
      }
    }
    const std::span<const std::uint8_t> bytes = decoded ? std::span<const std::uint8_t>(*decoded) : as_bytes(file.content);
    auto out = create_plain_file(target);
    if (!out) return fail(std::move(out.error()));
    if (const std::error_code ec = write_all(out->get(), bytes)) return fail_io(ec);
    if (auto closed = close_written(*out); !closed) return fail(std::move(closed.error()));
  }
  return finalize_candidate(staging, candidate);
}

void remove_stale_staging_dirs(const fs::path& plugins_dir, std::chrono::system_clock::time_point run_start) {
  sweep_candidate_entries(plugins_dir, "plugin staging", [&](std::string_view name, const struct stat& st) {
    return name.starts_with(kStagingPrefix) && S_ISDIR(st.st_mode) && content_changed_at(st) < run_start;
  });
}

}  // namespace qm::plugins
