// Where the test program finds the tree's test sources and the built executable. Only test_paths.cpp
// knows the absolute paths, so that the other test sources compile the same in every checkout (and
// share the compiler cache).
#pragma once

namespace qm::testing_support {

const char* test_source_dir();  // the tests/ folder of the tree
const char* executable_path();  // the built `quiremark`
// The library that makes the locks and sockets below a folder fail, for LD_PRELOAD into `quiremark`
// (tests/support/lock_refusal_preload.c says how).
const char* lock_refusal_preload_path();

}  // namespace qm::testing_support

#define QM_TEST_SOURCE_DIR ::qm::testing_support::test_source_dir()
#define QM_EXECUTABLE_PATH ::qm::testing_support::executable_path()
