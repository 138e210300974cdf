// ImportSession: managed state naming this run of the program for the import clean-up — a random
// version-4 UUID in lower-case hyphenated text, made once at start-up by new_import_session_id.
// Immutable; any thread.
#pragma once

#include <string>

#include "core/uuid.h"

namespace qm::import {

struct ImportSession {
  std::string id;
};

inline std::string new_import_session_id() { return new_uuid_v4(); }

}  // namespace qm::import