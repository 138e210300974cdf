// The member path rule of the backup archive: which '/'-separated paths an archive may hold, as every
// writer and reader of one applies it. It lives here, below both, so that the stores that put names into
// the library (the blob store, the plugin host) ask the very rule that the backup will ask of them later.
// Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qm {

// Longest member path, in bytes.
inline constexpr std::size_t kMaxArchiveMemberPathBytes = 8192;
// Longest component of a member path, in bytes: the longest file name the stage's file system holds.
inline constexpr std::size_t kMaxArchiveMemberComponentBytes = 255;

// The rule's message for a path that breaks it, or nothing: "invalid archive member path" (empty, over
// 8,192 bytes, a backslash, a control character or text that is not UTF-8), "non-portable archive member
// path" (an empty, "." or ".." component, one over 255 bytes when `becomes_file`, one of "*:<>?| or a
// double quote, a trailing space or dot, a reserved device stem such as CON, COM1 or LPT¹), "unexpected
// archive member namespace" (neither "secret.key", "database.sqlite" nor below "blobs/", "plugins/" or
// "bundled-plugins/").
std::optional<std::string_view> archive_member_path_fault(std::string_view path, bool becomes_file);

}  // namespace qm
