// File URLs: the local path a "file:" URL names. The one parser of the engine for launch arguments,
// second launches and the book head read, so that every way in reads a URL the same way.
// Pure function; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The local path of a "file:" URL: the scheme in any letter case, an authority that is empty or
// "localhost" (any case), query and fragment dropped, percent escapes decoded. Nothing when the text is
// not such a URL, names another host, has a path that does not start with "/", a malformed escape, or
// a decoded NUL (which no file name can hold).
std::optional<std::string> file_url_to_path(std::string_view url);

}  // namespace qm
