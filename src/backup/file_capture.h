// FileCapture: one run that turns managed files into backup members. Capturing a member reads the file
// once through one 1 MiB buffer, hashes it (SHA-256) and counts it, optionally writes a copy into the
// destination tree, and records a `CapturedFile`. Around that the run walks the three managed areas of a
// data directory: the installed plugin trees ("plugins"), the shipped ones ("bundled-plugins", read from
// the program source's directories when there is one) and the flat blob directory ("blobs"). The export
// capture copies into its stage; the restore inventory fingerprints the live files without copying.
//
// A run belongs to one thread of the blocking pool and takes no lock; the only state shared with other
// threads is what its checkpoint reads. Files are opened O_RDONLY|O_NONBLOCK|O_NOFOLLOW and sized and
// hashed through that descriptor; FIFOs, sockets and devices are refused without being opened, so the
// run never blocks on one. Limits count over the whole run: 100,000 members, 100,000 listed directory
// entries, 512 GiB read, plugin trees 32 levels deep, plugin manifests of 1 MiB.
//
// Every operation throws the first CommandError it meets and stops; what was recorded, counted or copied
// before stays (the caller discards a failed run with its destination). Opens, reads, writes, directory
// creations and flushes go through the run's file-system seam; listings and metadata reads do not write.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_manifest.h"
#include "backup/bundled_programs.h"
#include "backup/capture_checkpoint.h"
#include "core/directory_listing.h"
#include "core/file_system.h"
#include "plugins/plugin_tree_files.h"

namespace qm::backup {

// Deepest directory level walked below a plugin directory (which is level 0): the depth a plugin's
// installation admits, so that every installed tree is walked whole.
inline constexpr int kMaxPluginTreeDepth = static_cast<int>(plugins::kCandidateMaxDepth);
static_assert(kMaxPluginTreeDepth == 32);
// Largest plugin "manifest.json" read for its identity.
inline constexpr std::uint64_t kMaxPluginManifestBytes = 1'048'576;
// Directory entries all the listings of one run may take together.
inline constexpr std::uint64_t kMaxListedEntries = 100'000;
// The buffer of one member read.
inline constexpr std::size_t kCaptureReadSize = 1'048'576;

struct FileCapture {
  std::filesystem::path source_root;       // the data directory read from
  std::filesystem::path destination_root;  // receives the copies; the root of in-destination members
  Checkpoint checkpoint;
  std::optional<BundledProgramSource> program_source;
  std::uint64_t captured_bytes = 0;
  // Every member so far, by path in unsigned byte order (a prefix first).
  std::map<std::string, CapturedFile> members;
  std::uint64_t listed_entries = 0;
  bool copy = false;
  // The export's runs: a refusal that concerns one member or plugin tree ends with ": " and its item (the
  // member path, the plugin tree, or what the member's caller names it by: a blob's key), and a member
  // path that the archive refuses (check_archive_member_path) is refused before the member is read.
  bool for_export = false;
  // The seam of the opens, reads and writes; must outlive the run.
  FileSystem* file_system = &posix_file_system();
  // Copies written in full whose flush is still due, oldest first: each copy's writeback starts when it
  // is written, and the copies are flushed (then closed) in bursts a few dozen members later, so that the
  // device writes them while the next members are read and hashed and one journal commit serves a whole
  // burst, instead of the run waiting for every file in turn. collect_captured_files flushes the rest; a
  // failed run drops them unflushed with its destination.
  std::deque<UniqueFd> unflushed;
};

// Every plugin tree of the area ("plugins" or "bundled-plugins"). With a program source the shipped
// programs come from list_bundled_programs; otherwise the area under the source root is listed (a
// missing area captures nothing), hidden names are passed over, and every other entry must be a
// directory named by a plugin id: "non-UTF8 plugin directory", "invalid installed plugin directory".
void capture_installed_plugins(FileCapture& capture, std::string_view area);
// The plugin's "manifest.json" must be a regular file of at most 1 MiB ("installed plugin manifest is
// too large"; "backup/changed" "plugin manifest grew during capture" when more is read) and a JSON
// object whose "id" is the plugin id ("installed plugin identity mismatch"); then its tree is walked.
void capture_plugin_manifest(FileCapture& capture, std::string_view area, std::string_view id);
// One directory of a plugin tree (a member path) at `depth`, depth first in byte order of the names:
// "plugin tree exceeds backup depth limit" beyond 32, "non-UTF8 plugin file", "non-regular plugin file"
// for a link or a special file; directories are walked, files captured.
void capture_plugin_tree(FileCapture& capture, const std::string& directory, int depth);
// Every file directly under "blobs" (none when it is missing): "non-regular managed blob" for anything
// else, "non-UTF8 managed blob".
void capture_managed_blobs(FileCapture& capture);

// Captures one file under `path`: resolved under the destination root when `in_destination`, else under
// the source root (shipped trees from the program source). Failures: "too many or duplicate backup
// members", "backup source unavailable: …" (the resolution's message), "backup source is not a regular
// file", "backup/changed" "backup source size differs from registry", "backup exceeds the native 512 GiB
// capture limit" (before anything is read or created), the destination's file error when it exists,
// "backup/changed" "backup source changed or failed content verification" (the bytes read differ from
// the size at opening, or from `expected_digest`). In an export run these end with `item` (the path when
// empty), and the archive's member path rule is checked first.
void capture_backup_member(FileCapture& capture, const std::string& path, bool in_destination,
                           std::optional<std::uint64_t> expected_size, std::optional<std::string_view> expected_digest,
                           std::string_view item = {});

// The key file "secret.key" of `root` captured as its member (32 bytes) when it exists, whatever it is:
// the capture judges it. Whether it existed; the stat's failure other than "not found" is thrown, and
// the capture's as above.
bool capture_key_file_if_present(FileCapture& capture, const std::filesystem::path& root);

// The entries of a directory (open as `dir`), under the run's entry budget ("too many plugin tree
// entries" for the listing that passes 100,000 in the run), sorted by name as unsigned bytes.
std::vector<ListedEntry> list_capture_directory(FileCapture& capture, UniqueFd dir);

// Flushes every copy still due (its file error on failure), then empties the member map into a list in
// ascending byte order of path.
std::vector<CapturedFile> collect_captured_files(FileCapture& capture);

}  // namespace qm::backup
