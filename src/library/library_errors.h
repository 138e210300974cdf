// The error kinds of the library's import ownership, duplicate merge and removal cleanup that the engine's
// error table (core/command_error.h) does not list yet, one named constructor each, so that no call site
// spells a code. They belong in QM_COMMAND_ERROR_KINDS; moving them there changes no code or message.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/command_error.h"

namespace qm::library::errors {

inline constexpr std::string_view kBookReappeared = "library/book-reappeared";
inline constexpr std::string_view kCleanupStale = "library/cleanup-stale";
inline constexpr std::string_view kInvalidCleanupQuery = "library/invalid-cleanup-query";
inline constexpr std::string_view kInvalidQuery = "library/invalid-query";
inline constexpr std::string_view kReaderBookNotFound = "reader/book-not-found";

inline CommandError book_reappeared(std::string message) { return new_app_error_owned(kBookReappeared, std::move(message)); }
inline CommandError cleanup_stale(std::string message) { return new_app_error_owned(kCleanupStale, std::move(message)); }
inline CommandError invalid_cleanup_query(std::string message) {
  return new_app_error_owned(kInvalidCleanupQuery, std::move(message));
}
inline CommandError invalid_query(std::string message) { return new_app_error_owned(kInvalidQuery, std::move(message)); }
inline CommandError reader_book_not_found(std::string message) {
  return new_app_error_owned(kReaderBookNotFound, std::move(message));
}

}  // namespace qm::library::errors
