// Two domains of one tier: the settings do not list the library among their uses, so the checker refuses
// the include.
#pragma once
#include "library/book.h"
