/*
 * Maps a blob key to its kind and file name, and checks and splits the locations stored for blob
 * files. A key passes through percent_encode_blob_key before its name is put under blob_dir or
 * behind the storage prefix. A stored location must pass is_managed_blob_location before
 * join_managed_location turns it into a path; both split it with for_each_component, so they agree
 * on where names begin and end.
 */
#include "blobs/blob_key.h"

#include <array>
#include <utility>

#include "core/ascii.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/percent_encoding.h"

namespace qm::blobs {

namespace {

constexpr std::array<std::pair<std::string_view, BlobKind>, 6> kPrefixKinds = {{
    {"bookfile", {"book_source", true}},
    {"cover", {"cover_image", true}},
    {"booktext", {"book_text", false}},
    {"font", {"font_face", false}},
    {"snapshot", {"checkpoint", false}},
    {"pluginasset", {"plugin_asset", false}},
}};
constexpr BlobKind kUnknownKind{"unknown", true};

constexpr bool is_unreserved(unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }

constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Calls f(component) for every component between separators, empty ones included.
template <class F>
void for_each_component(std::string_view location, F&& f) {
  std::size_t start = 0;
  // The index also takes the value size(), which closes the last component: "a//b" gives "a", ""
  // and "b", and an empty location gives one empty component.
  for (std::size_t i = 0; i <= location.size(); ++i) {
    if (i == location.size() || is_separator(location[i])) {
      f(location.substr(start, i - start));
      start = i + 1;
    }
  }
}

}  // namespace

BlobKind blob_kind_for_key(std::string_view key) {
  const std::string_view prefix = key.substr(0, key.find(':'));
  for (const auto& [p, kind] : kPrefixKinds)
    if (p == prefix) return kind;
  return kUnknownKind;
}

std::string percent_encode_blob_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char ch : key) {
    // char may be signed, and a byte from 0x80 up would then index the digit table with a negative
    // number.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      // "%" is not unreserved either and becomes "%25"; otherwise the keys "a:" and "a%3A" would
      // both get the file name "a%3A".
      out += '%';
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 15];
    }
  }
  return out;
}

std::string decode_blob_file_name(std::string_view file_name) { return percent_decode(file_name); }

std::string blob_storage_uri(std::string_view file_name) {
  std::string uri(kStorageUriPrefix);
  uri += file_name;
  return uri;
}

std::filesystem::path blob_dir(const std::filesystem::path& data_dir) { return data_dir / kBlobsDirName; }

std::filesystem::path blob_file_path(const std::filesystem::path& data_dir, std::string_view file_name) {
  return blob_dir(data_dir) / file_name;
}

std::filesystem::path blob_staging_path(const std::filesystem::path& data_dir, std::string_view file_name) {
  std::string staged(file_name);
  staged += kStagingSuffix;
  return blob_dir(data_dir) / staged;
}

bool is_blob_temporary_name(std::string_view file_name) {
  return file_name.ends_with(kStagingSuffix) || is_temp_name(file_name);
}

bool is_storable_blob_file_name(std::string_view file_name) {
  // Encoding keeps dots, so the keys "." and ".." arrive here unchanged.
  return !file_name.empty() && file_name != "." && file_name != ".." && !is_blob_temporary_name(file_name);
}

bool is_managed_blob_location(std::string_view location) {
  // The loop below skips empty components, so without this test "/a/x" would pass as if it were
  // "a/x".
  if (!location.empty() && is_separator(location.front())) return false;
  if (location.size() >= 2 && is_ascii_letter(location[0]) && location[1] == ':') return false;
  bool ok = true;
  std::size_t names = 0;
  bool only_blob_folder = true;
  for_each_component(location, [&](std::string_view c) {
    if (c == ".." || c.find('\0') != std::string_view::npos) ok = false;
    if (c.empty() || c == ".") return;
    ++names;
    // "./blobs/" counts one name and is refused at the end, while "blobs/blobs" counts two and
    // passes.
    if (c != kBlobsDirName) only_blob_folder = false;
  });
  // A location must name a file: not the data directory (no name at all), not the blob folder itself.
  return ok && names > 0 && !(names == 1 && only_blob_folder);
}

std::vector<std::string> managed_location_names(std::string_view location) {
  std::vector<std::string> names;
  for_each_component(location, [&](std::string_view c) {
    if (!c.empty() && c != ".") names.emplace_back(c);
  });
  return names;
}

std::filesystem::path join_managed_location(const std::filesystem::path& data_dir, std::string_view location) {
  std::filesystem::path p = data_dir;
  // No name holds a "/", so none can be an absolute path that makes the join discard data_dir. A
  // ".." is not filtered here, which is why the location must have passed the rule first.
  for (const std::string& name : managed_location_names(location)) p /= name;
  return p;
}

CommandError invalid_managed_blob_path(std::string_view key) {
  std::string message = "Invalid managed blob path for ";
  message += key;
  return internal_error(std::move(message));
}

}  // namespace qm::blobs
