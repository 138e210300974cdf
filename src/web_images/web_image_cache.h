// The web image cache: images the page keeps on this device, one file per key in the folder
// "web-images" of the local (not roaming) application data folder, outside the database and the data
// directory. An entry file is named "<key>.v1" and holds one type byte followed by the image bytes;
// entries expire 30 days after their last modification, and every put prunes the folder to 512
// entries and 128 MiB.
//
// The functions work on the folder they are given and keep no state. Every cache operation of the
// process runs under web_image_cache_lock() (the commands take it), so two of them never touch the
// folder at once; none of them uses the database. Failures are thrown as CommandError: the cache's own
// checks as below, file errors through map_io_error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command_error.h"
#include "core/file_system.h"
#include "core/locked.h"

namespace qm::web_images {

// The folder of the cache inside the local application data folder.
inline constexpr std::string_view kWebImageFolder = "web-images";
// An entry file is the key followed by this suffix.
inline constexpr std::string_view kEntrySuffix = ".v1";
// A key is exactly this many lower-case hexadecimal digits (the form of a SHA-256).
inline constexpr std::size_t kKeyDigits = 64;
// The largest image an entry may hold; an entry file is one byte longer.
inline constexpr std::size_t kMaxImageBytes = 4'194'304;
// An entry older than this (by its last modification) is gone.
inline constexpr std::chrono::seconds kEntryLifetime{2'592'000};
// What a put leaves at most.
inline constexpr std::size_t kMaxEntries = 512;
inline constexpr std::uint64_t kMaxCacheBytes = 134'217'728;

inline constexpr std::string_view kTarget = "quire_mark_desktop_lib::web_image_cache";

// The header names of a put.
inline constexpr std::string_view kImageKeyHeader = "x-image-key";
inline constexpr std::string_view kImageMimeHeader = "x-image-mime";

// The cache's failures, each with its code and text.
CommandError missing_image_cache_metadata();  // "search/invalid-input" "Missing image cache metadata"
CommandError invalid_image_cache_body();      // "search/too-large" "Invalid image cache body"
CommandError invalid_image_cache_key();       // "search/invalid-input" "Invalid image cache key"
CommandError unsupported_image_mime();        // "search/invalid-input" "Unsupported image MIME"
CommandError invalid_image_cache_size();      // "search/too-large" "Invalid image cache size"

// The one lock of the cache. It guards no value; it serialises the file work. A fault inside poisons it,
// and every later operation then fails with "db/error" "storage lock poisoned: …".
Locked<std::monostate>& web_image_cache_lock();

// The type byte of a MIME type (exact comparison): "image/jpeg" 0, "image/png" 1, "image/webp" 2,
// "image/gif" 3, "image/avif" 4; nothing for any other text.
std::optional<std::uint8_t> web_image_type_byte(std::string_view mime);

using Clock = std::filesystem::file_time_type::clock;

// The whole entry file (type byte, then the image), or empty when there is no valid entry. An entry that
// is too short, too long, expired or of an unknown type byte is removed on the way. A modification time
// in the future is set to `now`, so that the entry still expires. Checks the key first.
std::vector<std::uint8_t> read_web_image_cache(const std::filesystem::path& dir, std::string_view key,
                                               Clock::time_point now = Clock::now());

// Checks the key, the MIME type and the size (in that order), creates the folder, writes the entry
// through a temporary file (".tmp" and six random characters) renamed onto "<key>.v1", then prunes.
// A failed write or rename removes the temporary file. A prune failure after the entry is in place is
// logged at warn level ("web image cache prune failed: …") and the put still succeeds.
void write_web_image_cache(const std::filesystem::path& dir, std::string_view key, std::string_view mime,
                           std::span<const std::uint8_t> image, FileSystem& fs = posix_file_system());

// Removes expired entry files, then the oldest ones (equal times in listing order) until at most 512
// entries and 128 MiB remain. Only regular files named "*.v1" count; links, folders and temporary files
// are left alone. Future modification times are set to `now` first.
void prune_web_image_cache(const std::filesystem::path& dir, Clock::time_point now = Clock::now());

}  // namespace qm::web_images
