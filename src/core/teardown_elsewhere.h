// TeardownElsewhere: marks code that must never run the end of an object which, as it ends, joins
// threads or takes locks: a thread that such an object joins as it ends (it would join itself), and code
// that runs under a lock the end takes (it would wait for itself). The application (shell/app.h) is such
// an object, and any handle of it may turn out to be its last one: an owner like it asks
// teardown_elsewhere() as its last handle goes and, inside such a scope, ends on a thread of its own.
//
// The mark is per thread and nests; a scope lives on the stack of the thread it marks.
#pragma once

namespace qm {

class TeardownElsewhere {
 public:
  TeardownElsewhere();
  ~TeardownElsewhere();
  TeardownElsewhere(const TeardownElsewhere&) = delete;
  TeardownElsewhere& operator=(const TeardownElsewhere&) = delete;
};

// Whether the calling thread is inside a TeardownElsewhere scope.
bool teardown_elsewhere();

}  // namespace qm
