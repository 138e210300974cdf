// ImportSession: managed state naming this run of the program for the import clean-up — a random
// version-4 UUID in lower-case hyphenated text, made once at start-up by new_import_session_id — and
// the moment the run's session began, before any command could write a file. Immutable; any thread.
#pragma once

#include <time.h>

#include <chrono>
#include <string>
#include <utility>

#include "core/uuid.h"

namespace qm::import {

// The wall clock as the file system stamps files: the coarse clock, which never runs ahead of a stamp
// the kernel gives a file changed later.
inline std::chrono::system_clock::time_point session_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

struct ImportSession {
  explicit ImportSession(std::string session_id) : id(std::move(session_id)) {}

  std::string id;
  // A temporary file last changed before this belongs to an earlier run: no writer of this run holds it.
  std::chrono::system_clock::time_point started = session_clock_now();
};

inline std::string new_import_session_id() { return new_uuid_v4(); }

}  // namespace qm::import