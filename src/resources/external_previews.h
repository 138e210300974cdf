// ExternalPreviews: the copies of resources handed to the system's own application for their type. Each
// preview is a fresh folder "preview-" plus 6 random letters or digits in the preview root, holding one
// file under the name the web application chose (its extension from a fixed allow-list); the system is
// then asked to open that file. A preview is removed 3600 seconds after its copy was made, at the final
// exit, or, when it outlived the program, by the stale sweep of the next start. At most 16 previews of
// at most 1 GiB each and 2 GiB together are live.
//
// One lock (core/locked.h; poisoned: "db/error") guards the table; every function that takes the table is
// called with it held, the copy and the system open included, so opens are serialised and the limits see
// every live preview. Removal failures never fail an operation: they are logged ("External resource
// cleanup pending: ") and retried by the next prune, the exit cleanup or the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file_system.h"
#include "core/locked.h"
#include "core/unique_fd.h"
#include "resources/resource_files.h"

namespace qm::resources {

inline constexpr std::string_view kExternalPreviewsTarget = "quire_mark_desktop_lib::resources::external";
inline constexpr std::size_t kMaxLivePreviews = 16;
inline constexpr std::uint64_t kMaxPreviewBytes = 1'073'741'824;
inline constexpr std::uint64_t kMaxTotalPreviewBytes = 2'147'483'648;
inline constexpr std::chrono::seconds kPreviewLifetime{3600};
inline constexpr std::size_t kMaxPreviewFilenameBytes = 256;
// The folder of the previews inside the application's local data directory.
inline constexpr std::string_view kPreviewRootName = "resource-previews";

// Asks the system to open a file with its default application; nothing once the request was accepted,
// else the reason. Called with the table's lock held.
using SystemOpen = std::function<std::optional<std::string>(const std::string& path)>;

struct PreviewEntry {
  std::filesystem::path dir;  // the preview folder
  Instant created_at;         // when the copy was complete; never refreshed
  std::uint64_t size = 0;     // bytes copied
};

struct PreviewTable {
  // The root's and the preview folders' creation, the opens, the copy's write and its flush go through
  // `fs`, which outlives the table.
  explicit PreviewTable(FileSystem& fs = posix_file_system()) : fs(&fs) {}
  PreviewTable(const PreviewTable&) = delete;
  PreviewTable& operator=(const PreviewTable&) = delete;
  // Dropping the table is an exit cleanup.
  ~PreviewTable();

  std::unordered_map<std::string, PreviewEntry> entries;
  bool stale_swept = false;  // a stale sweep completed in this run
  bool closing = false;      // the exit cleanup began: no preview is opened any more
  FileSystem* fs;
};

// Managed state: the table and the way to the system's opener.
struct ExternalPreviews {
  explicit ExternalPreviews(SystemOpen open, FileSystem& fs = posix_file_system())
      : system_open(std::move(open)), table(fs) {}
  const SystemOpen system_open;
  Locked<PreviewTable> table;
};

// "ui/invalid-target" "Invalid external resource filename" for an empty name, one over 256 bytes, or one
// holding U+0000–U+001F, U+007F–U+009F, "/", ":" or "\"; "ui/invalid-target" "External opening requires a
// supported document or media extension" when the text after the last "." (ASCII lower-cased) is not in
// the allow-list (a name without a ".", or whose only "." is its first character, has none).
void check_external_filename(std::string_view filename);

// The 39 allowed extensions, lower case, in the built-in list's order.
const std::vector<std::string>& external_preview_extensions();

// Once per run: creates the root (with its parents, mode 0700) and removes every folder directly in it
// whose name begins with "preview-" (links and plain files are left alone). The first failure stops the
// sweep and is thrown (mapped); stale_swept then stays false so that the next open sweeps again.
void remove_stale_preview_dirs(PreviewTable& table, const std::filesystem::path& root);

// Removes the previews 3600 seconds old or older; one whose folder cannot be removed stays (logged).
void prune_expired_previews(PreviewTable& table, Instant now);

// The open, in the order of its checks: exiting ("ui/unavailable" "Application is exiting"), the file
// name, the stale sweep, the prune, 16 live previews or more bytes than the room left (1 GiB, and 2 GiB
// for all; "ui/unavailable" "Temporary resource quota exceeded", also when the source grows during the
// copy), then a new preview folder, the copy (written, flushed, closed), the entry, and the system open
// ("ui/unavailable" "System file association failed: " and its reason, after which the preview is
// removed again). `source` is closed before the call returns, whatever happens; a failure leaves no
// folder behind (but for a removal that fails after a refused system open, which is logged and keeps
// its entry). `clock` gives the time of the prune and the copy's completion. Answers the preview id.
std::string open_external_resource(PreviewTable& table, const std::filesystem::path& root, UniqueFd source,
                                   std::string_view filename, const std::function<Instant()>& clock,
                                   const SystemOpen& system_open);

// The exit cleanup: no more opens, and every preview removed whatever its age (those whose removal
// fails stay listed; their folders go at the next start's sweep).
void close_external_previews(PreviewTable& table);

}  // namespace qm::resources
