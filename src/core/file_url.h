// File URLs: the local path a "file:" URL names. The one parser of the engine for launch arguments,
// second launches, the book head read and the opening of a book the page picked, so that every way in
// reads a URL the same way. Pure functions; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The local path of a "file:" URL: the scheme in any letter case, an authority that is empty or
// "localhost" (any case), query and fragment dropped, percent escapes decoded. Nothing when the text is
// not such a URL, names another host, has a path that does not start with "/", a malformed escape, or
// a decoded NUL (which no file name can hold).
std::optional<std::string> file_url_to_path(std::string_view url);

// The refusals of file_location_to_path, as the desktop's file open words them.
inline constexpr std::string_view kUrlNotAFileText = "cannot use a URL to load files on desktop and iOS";
inline constexpr std::string_view kInvalidFileUrlText = "invalid file URL";

// A location the page hands over for reading, as the desktop's file open reads it: a text that begins
// with a URL scheme longer than one letter is a URL, which must be a "file:" URL that converts
// (file_url_to_path); anything else (a one-letter scheme is a drive letter) is a path, taken as it
// stands. The local path, or the refusal text.
std::expected<std::string, std::string_view> file_location_to_path(std::string_view location);

}  // namespace qm
