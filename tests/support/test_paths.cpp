/*
 * Turns three path macros into plain functions, so other sources need no such macros.
 */
#include "support/test_paths.h"

namespace qm::testing_support {

const char* test_source_dir() { return QM_TEST_SOURCE_DIR_VALUE; }
const char* executable_path() { return QM_EXECUTABLE_PATH_VALUE; }
const char* lock_refusal_preload_path() { return QM_LOCK_REFUSAL_PRELOAD_VALUE; }

}  // namespace qm::testing_support
