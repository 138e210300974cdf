/*
 * Decides which owners, keys, names and media types are acceptable, and builds the strings that
 * tie an owner to its blob keys and temporary files. The predicates answer a bool, and the check
 * functions turn a false into a thrown CommandError. The key and prefix builders validate nothing
 * and join their arguments as given, so the checks belong before them. The error functions only
 * return the error; the caller throws it. No state is kept between calls.
 */
#include "plugins/plugin_asset_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/utf8.h"
#include "plugins/plugin_ids.h"

namespace qm::plugins {

namespace {

constexpr std::size_t kMaxAssetKeyBytes = 128;
constexpr std::size_t kMaxAssetNameBytes = 1024;
constexpr std::size_t kMaxMediaTypeBytes = 256;

bool is_asset_key_byte(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_valid_asset_name(std::string_view name) {
  if (trim_unicode_white_space(name).empty() || name.size() > kMaxAssetNameBytes) return false;
  if (!is_valid_utf8(name)) return false;
  // decode_utf8_at moves pos past the character it reads, so the loop has no step of its own. The
  // UTF-8 check has to come before it.
  for (std::size_t pos = 0; pos < name.size();) {
    if (is_control(decode_utf8_at(name, pos))) return false;
  }
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return name != "." && name != "..";
}

bool is_valid_media_type(std::string_view type) {
  if (type.empty() || type.size() > kMaxMediaTypeBytes) return false;
  for (const char c : type) {
    // Where char is signed, a byte such as 0xC3 would be negative without the cast. Space (0x20)
    // passes, so "text/plain; charset=utf-8" is accepted.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < 0x20 || b == 0x7F) return false;
  }
  return std::count(type.begin(), type.end(), '/') == 1;
}

}  // namespace

bool is_valid_asset_key(std::string_view key) {
  // all_of is true for an empty range, so the empty key needs its own test.
  return !key.empty() && key.size() <= kMaxAssetKeyBytes && std::all_of(key.begin(), key.end(), is_asset_key_byte);
}

void check_asset_owner(std::string_view owner) {
  if (!is_valid_plugin_id(owner)) throw CommandError::plugin_invalid_argument("Invalid asset owner");
}

void check_asset_key(std::string_view key) {
  if (!is_valid_asset_key(key)) throw CommandError::plugin_invalid_argument("Invalid asset key");
}

void check_asset_name_and_type(std::string_view name, std::string_view mime_type) {
  if (!is_valid_asset_name(name) || !is_valid_media_type(mime_type))
    throw CommandError::plugin_invalid_argument("Invalid asset name or media type");
}

std::string plugin_asset_blob_key(std::string_view owner, std::string_view sha256) {
  return fmt::format("{}{}:{}", kAssetBlobKeyPrefix, owner, sha256);
}

// The closing colon keeps the prefix of owner "ab" from matching the keys of owner "abc".
std::string plugin_asset_blob_prefix(std::string_view owner) { return fmt::format("{}{}:", kAssetBlobKeyPrefix, owner); }

std::string plugin_asset_temp_prefix(std::string_view owner) {
  // Owner "hello" gives ".pluginasset-5-hello-".
  return fmt::format("{}{}-{}-", kAssetTempPrefix, owner.size(), owner);
}

CommandError asset_conflict_error() {
  return CommandError::plugin_asset_conflict("Asset changed; reread before modifying or opening it");
}
CommandError asset_namespace_busy_error() {
  return CommandError::plugin_data_busy("Asset namespace is undergoing an update");
}
CommandError asset_count_quota_error() {
  return CommandError::plugin_quota_exceeded("Asset namespace exceeds count quota");
}
CommandError asset_quota_exceeded_error() { return CommandError::plugin_quota_exceeded("Plugin asset quota exceeded"); }
CommandError asset_registry_outside_error() {
  return CommandError::plugin_invalid_argument("Private asset registry points outside its owned file");
}

}  // namespace qm::plugins
