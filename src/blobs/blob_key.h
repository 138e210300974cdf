// Blob keys and where their files live: the kind a key's prefix gives, the percent-encoded file name of a
// key, the "blobs" folder, the ".tmp" staging name and the "blobs/" storage location, and the two path
// rules that keep every blob file inside the blob folder. This is the one home of the blob-key encoding;
// every subsystem that names a blob file (import, covers, checkpoints, backup, restore) goes through it.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.h"

namespace qm::blobs {

// The folder of blob files inside the data directory.
inline constexpr std::string_view kBlobsDirName = "blobs";
// The storage location of a blob is this prefix followed by its file name, relative to the data directory.
inline constexpr std::string_view kStorageUriPrefix = "blobs/";
// A store writes name + ".tmp" first and renames it into place; other subsystems rely on this name.
inline constexpr std::string_view kStagingSuffix = ".tmp";

// The kind of a key: the text stored in `blob_objects.kind` and whether sync pushes the blob.
struct BlobKind {
  std::string_view kind;
  bool sync_required;

  friend bool operator==(const BlobKind&, const BlobKind&) = default;
};

// Looks up the text before the first ":" (the whole key when it has none), exactly and case-sensitively:
// "bookfile" book_source/1, "cover" cover_image/1, "booktext" book_text/0, "font" font_face/0,
// "snapshot" checkpoint/0, "pluginasset" plugin_asset/0, anything else unknown/1.
BlobKind blob_kind_for_key(std::string_view key);

// The file name of a key: its UTF-8 bytes with A-Z, a-z, 0-9, "-", "." and "_" kept and every other byte
// written as "%" and two upper-case hexadecimal digits. Injective, so two keys never share a file.
std::string percent_encode_blob_key(std::string_view key);

// The key a file name of percent_encode_blob_key stands for: every "%" and two hexadecimal digits read
// back as their byte. Names that no key gives come back with their other "%" as written.
std::string decode_blob_file_name(std::string_view file_name);

// "blobs/" + file name.
std::string blob_storage_uri(std::string_view file_name);
// data_dir/"blobs"
std::filesystem::path blob_dir(const std::filesystem::path& data_dir);
// data_dir/"blobs"/file_name, and the same with ".tmp" appended.
std::filesystem::path blob_file_path(const std::filesystem::path& data_dir, std::string_view file_name);
std::filesystem::path blob_staging_path(const std::filesystem::path& data_dir, std::string_view file_name);

// Whether a name in the blob folder is a temporary name of the folder's own writes: a staging name (ending
// in ".tmp"), or ".tmp" followed by six letters and digits, the name a file is created or linked under
// before it is renamed into place (core/files.h). The start-up sweep removes such files.
bool is_blob_temporary_name(std::string_view file_name);

// Whether a file name may be written as a blob file: "", "." and ".." would name the blob folder or the
// data directory itself, and a temporary name would be taken by another write or removed by the sweep.
bool is_storable_blob_file_name(std::string_view file_name);

// The managed path rule of stored locations: a relative path of plain names and "." components, "/" and
// "\" both separating, that names a file below the data directory. A leading "/" or "\", a drive prefix
// ("C:"), a ".." component anywhere or a component holding a NUL byte breaks it, and so does a location
// that names the data directory itself ("", ".", "./.") or the blob folder ("blobs", "./blobs/").
bool is_managed_blob_location(std::string_view location);
// The plain names of a location that keeps the rule, in order ("./blobs//x" gives "blobs", "x").
std::vector<std::string> managed_location_names(std::string_view location);
// data_dir joined with a location that keeps the rule, component by component (either separator).
std::filesystem::path join_managed_location(const std::filesystem::path& data_dir, std::string_view location);

// "internal" "Invalid managed blob path for <key>": a location that breaks the rule, or a key whose file
// name may not be written.
CommandError invalid_managed_blob_path(std::string_view key);

}  // namespace qm::blobs
