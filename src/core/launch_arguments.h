// The book files named on a command line: the first launch's own arguments become the start-up paths of
// the external-open queue, and a second launch's arguments are filtered by the same rule. An argument is
// kept when it names an existing regular file with a supported book file name; flags ("-…"), empty
// arguments, unparsable "file:" URLs, unsupported names, missing files and directories are skipped
// silently. A kept path that is not valid UTF-8 is skipped with a warning rather than turned into text
// that names no file. Pure functions apart from the file-system test; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

// A file name ending in ".fb2.zip", or with one of the book extensions (any letter case).
bool is_supported_book_file_name(std::string_view file_name);

// The local path of a "file:" URL (authority empty or "localhost", percent escapes decoded); nothing
// when the text is not such a URL.
std::optional<std::string> file_url_to_path(std::string_view url);

// One argument: the kept path as text, or nothing.
std::optional<std::string> external_open_path_from_arg(std::string_view arg,
                                                       const std::optional<std::filesystem::path>& cwd);

// The arguments after the program path, in order.
std::vector<std::string> collect_startup_paths(const std::vector<std::string>& args,
                                               const std::optional<std::filesystem::path>& cwd);

}  // namespace qm::shell
