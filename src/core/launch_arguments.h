// The book files named on a command line. The first launch's own arguments become the start-up paths
// of the external-open queue, and a second launch's arguments (forwarded by the single-instance
// channel) go through the same rule: an argument is kept when it names an existing regular file with a
// supported book file name; flags ("-…"), empty arguments, unparsable "file:" URLs, unsupported names,
// missing files and directories are skipped silently, and a kept path that is not valid UTF-8 is
// skipped with a warning rather than turned into text that names no file.
// Pure functions apart from the file-system test and the warning; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The book extensions, without their dot ("epub", …), in the order the program's usage names them.
std::span<const std::string_view> book_file_extensions();

// A file name ending in ".fb2.zip", or with one of the book extensions (any letter case).
bool is_supported_book_file_name(std::string_view file_name);

// One argument: the kept path as text, or nothing. A relative path is joined to `cwd` when there is one.
std::optional<std::string> book_path_from_launch_argument(std::string_view arg,
                                                          const std::optional<std::filesystem::path>& cwd);

// The kept paths of `args` (the arguments after the program path), in order.
std::vector<std::string> book_paths_from_launch_arguments(std::span<const std::string> args,
                                                          const std::optional<std::filesystem::path>& cwd);

}  // namespace qm
