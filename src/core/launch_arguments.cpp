#include "core/launch_arguments.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/ascii.h"
#include "core/log.h"
#include "core/utf8.h"

namespace qm::shell {

namespace {

constexpr std::string_view kExternalOpenTarget = "quire_mark_desktop_lib::external_open";

constexpr std::array<std::string_view, 16> kBookExtensions = {
    "epub", "mobi", "prc", "azw3", "azw", "kf8", "fb2", "fbz",
    "cbz",  "cbr",  "txt", "html", "htm", "pdf", "text", "xhtml"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace

bool is_supported_book_file_name(std::string_view file_name) {
  const std::string lower = ascii_lower(file_name);
  if (lower.ends_with(".fb2.zip")) return true;
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(lower).substr(dot + 1);
  if (ext.size() >= 16) return false;
  return std::find(kBookExtensions.begin(), kBookExtensions.end(), ext) != kBookExtensions.end();
}

std::optional<std::string> file_url_to_path(std::string_view url) {
  if (url.size() < 5 || ascii_lower(url.substr(0, 5)) != "file:") return std::nullopt;
  std::string_view rest = url.substr(5);
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string host = ascii_lower(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hex_value(rest[i + 1]);
    const int lo = hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::optional<std::string> external_open_path_from_arg(std::string_view arg,
                                                       const std::optional<std::filesystem::path>& cwd) {
  if (arg.empty() || arg.front() == '-') return std::nullopt;
  std::filesystem::path path;
  if (arg.size() >= 5 && ascii_lower(arg.substr(0, 5)) == "file:") {
    auto local = file_url_to_path(arg);
    if (!local) return std::nullopt;
    path = *local;
  } else {
    path = std::string(arg);
  }
  if (!path.is_absolute() && cwd) path = *cwd / path;
  if (!is_supported_book_file_name(path.filename().string())) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string text = path.string();
  if (!is_valid_utf8(text)) {
    log::warn(kExternalOpenTarget, "skipped a book file whose path is not valid UTF-8: {}", utf8_lossy(text));
    return std::nullopt;
  }
  return text;
}

std::vector<std::string> collect_startup_paths(const std::vector<std::string>& args,
                                               const std::optional<std::filesystem::path>& cwd) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (auto p = external_open_path_from_arg(a, cwd)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace qm::shell
