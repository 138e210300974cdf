// ... and the schema reaches back into its sub-folder: a sub-folder is a node of its own, and the
// checker refuses the back edge and reports the cycle.
#pragma once
#include "db/migrations/parts.h"
