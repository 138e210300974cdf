/*
 * Counts the scopes open on each thread, so leaving an inner one keeps the outer one's mark.
 */
#include "core/teardown_elsewhere.h"

namespace qm {

namespace {
thread_local int teardown_elsewhere_depth = 0;
}  // namespace

TeardownElsewhere::TeardownElsewhere() { ++teardown_elsewhere_depth; }
TeardownElsewhere::~TeardownElsewhere() { --teardown_elsewhere_depth; }

bool teardown_elsewhere() { return teardown_elsewhere_depth > 0; }

}  // namespace qm
