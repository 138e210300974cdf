/*
 * Turns command-line arguments into paths of book files that exist. Each argument passes a chain
 * of filters, cheapest first: the text itself, then the file name, and only then the file system.
 * An argument that fails one filter yields nothing and does not stop the others, so the result may
 * be shorter than the input; duplicates are kept.
 */
#include "core/launch_arguments.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/ascii.h"
#include "core/file_url.h"
#include "core/log.h"
#include "core/utf8.h"

namespace qm {

namespace {

constexpr std::string_view kExternalOpenTarget = "quire_mark_desktop_lib::external_open";

constexpr std::array<std::string_view, 16> kBookExtensions = {
    "epub", "mobi", "prc", "azw3", "azw", "kf8", "fb2", "fbz",
    "cbz",  "cbr",  "txt", "html", "htm", "pdf", "text", "xhtml"};

}  // namespace

std::span<const std::string_view> book_file_extensions() { return kBookExtensions; }

bool is_supported_book_file_name(std::string_view file_name) {
  const std::string lower = ascii_lower(file_name);
  // Tested apart because the last-dot rule below would see only "zip", which is not in the list.
  if (lower.ends_with(".fb2.zip")) return true;
  const auto dot = lower.rfind('.');
  // A leading dot alone starts no extension, so ".epub" is refused while "a.EPUB" passes as
  // "epub".
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(lower).substr(dot + 1);
  return std::find(kBookExtensions.begin(), kBookExtensions.end(), ext) != kBookExtensions.end();
}

std::optional<std::string> book_path_from_launch_argument(std::string_view arg,
                                                          const std::optional<std::filesystem::path>& cwd) {
  if (arg.empty() || arg.front() == '-') return std::nullopt;
  std::filesystem::path path;
  if (ascii_istarts_with(arg, "file:")) {
    auto local = file_url_to_path(arg);
    if (!local) return std::nullopt;
    path = *local;
  } else {
    path = std::string(arg);
  }
  // Without `cwd` a relative path stays relative, and the test below resolves it against the
  // process's current directory.
  if (!path.is_absolute() && cwd) path = *cwd / path;
  if (!is_supported_book_file_name(path.filename().string())) return std::nullopt;
  // With the error code, a failed lookup counts as no regular file instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string text = path.string();
  if (!is_valid_utf8(text)) {
    log::warn(kExternalOpenTarget, "skipped a book file whose path is not valid UTF-8: {}", utf8_lossy(text));
    return std::nullopt;
  }
  return text;
}

std::vector<std::string> book_paths_from_launch_arguments(std::span<const std::string> args,
                                                          const std::optional<std::filesystem::path>& cwd) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (auto p = book_path_from_launch_argument(a, cwd)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace qm
