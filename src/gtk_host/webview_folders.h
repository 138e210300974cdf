// The folders WebKit keeps the page's storage (local storage, IndexedDB, media keys, …) and its caches in:
// "webview" below the program's data folder and below its cache folder. WebKit takes a folder only as
// UTF-8 text: given a path that holds other bytes it drops it and falls back to folders relative to the
// working folder (WebKitCache/, <program>/storage, <program>/mediakeys), so that the page's storage would
// follow the folder the program was launched from and litter it. Such a folder is handed to WebKit
// through a link of its own: "data" or "cache" in a private folder (the user's own, 0700) below a root the
// caller names (the runtime folder, else the temporary folder, else /tmp), leading to the real folder. The
// private folder is named after the real folders' paths, so a later run over the same folders finds its
// links again, and another run over other folders never takes them over; nothing goes when the program
// ends, since WebKit's own processes may still reach their folders for a moment after the host has gone.
// The window host calls this once, on its main thread, as it makes its web context.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qm::gtk_host {

// What WebKit is given as "base-data-directory" and "base-cache-directory": UTF-8 paths that lead to the
// program's own folders.
struct WebviewFolders {
  std::string data;
  std::string cache;
};

// The folders to hand WebKit for the real folders `data` and `cache`: each path itself when it is UTF-8,
// else a link in the private folder below the first of `link_roots` that serves. A root serves when it is
// an absolute UTF-8 path of an existing folder that nobody else can empty under us (the user's own, or
// sticky as /tmp is, or writable by its owner alone), and its private folder is the user's own (0700, not
// a link) and takes the links; a root that does not is passed over for the next. A real folder that gets a
// link is made first (0700), so that WebKit finds a folder at the link's end. Throws (a std::exception
// saying why, root by root) when a link is needed and no root serves.
WebviewFolders webview_folders(const std::filesystem::path& data, const std::filesystem::path& cache,
                               const std::vector<std::filesystem::path>& link_roots);

// The name of the private folder of the links for the real folders `data` and `cache`
// ("quiremark-webview-" and 16 hex digits of a digest of both paths).
std::string webview_link_folder_name(const std::filesystem::path& data, const std::filesystem::path& cache);

}  // namespace qm::gtk_host
