// Confined paths: the only form in which the web application names something inside a granted folder
// (a bounded relative path), and the open that resolves such a path beneath the folder's descriptor so
// that neither "..", nor a link, nor an absolute target ever leads outside it. Pure functions and
// file-system reads; any thread, no lock.
#pragma once

#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace qm::resources {

// A bounded relative path: 1 to 4096 bytes of UTF-8, at most 32 pieces when split at "/", no piece
// empty, "." or "..", and no U+0000–U+001F, U+007F–U+009F, ":" or "\". An empty path gives "." where
// `allow_empty` says so. Every failure is "ui/invalid-target" "Expected a bounded relative directory
// path".
std::string check_bounded_relative_path(std::string_view path, bool allow_empty);

// Whether the text holds U+0000–U+001F, U+007F–U+009F, ":" or "\" (and "/" when `slash_too`), or is not
// valid UTF-8: the characters no name the page sends may carry.
bool has_unsafe_name_character(std::string_view text, bool slash_too);

// Whether a file name's stem (the text before its first "." after the first character) is one of the
// device names CON, PRN, AUX, NUL, COM0–COM9, LPT0–LPT9, or COM or LPT with a superscript 1, 2 or 3, in
// any ASCII case. Such names are never opened, so that a folder copied from another system behaves the
// same here.
bool is_reserved_device_name(std::string_view name);

// How open_beneath resolves: the kernel's own confined lookup (openat2 with RESOLVE_BENEATH) where it
// has one, else a walk component by component; or the walk alone.
enum class BeneathLookup { kernel_or_walk, walk };

// Opens `relative` ("." or a bounded relative path) beneath the folder open as `root`, with `flags`
// (O_CLOEXEC is added). Links on the way are followed while they stay beneath `root`; a link that leads
// outside (an absolute target, or ".." above `root`) fails "fs/permission" "a path led outside of the
// filesystem"; a last component that is a device name fails as not found without touching the disk;
// other failures are the mapped file error.
UniqueFd open_beneath(int root, const std::string& relative, int flags,
                      BeneathLookup lookup = BeneathLookup::kernel_or_walk);

}  // namespace qm::resources
