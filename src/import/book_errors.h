// The two error kinds of the book stores that the engine's error table does not list: "reader/book-not-found"
// (the book a digest, classification or context names has no row) and "memory/input-budget-exceeded" (a stored
// digest row larger than its read budget). Kept here, in one place, until they become rows of
// QM_COMMAND_ERROR_KINDS (core/command_error.h). Plain values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/command_error.h"

namespace qm::import {

inline constexpr std::string_view kReaderBookNotFound = "reader/book-not-found";
inline constexpr std::string_view kMemoryInputBudgetExceeded = "memory/input-budget-exceeded";

inline CommandError reader_book_not_found(std::string message) {
  return new_app_error_owned(kReaderBookNotFound, std::move(message));
}
inline CommandError memory_input_budget_exceeded(std::string message) {
  return new_app_error_owned(kMemoryInputBudgetExceeded, std::move(message));
}

}  // namespace qm::import
