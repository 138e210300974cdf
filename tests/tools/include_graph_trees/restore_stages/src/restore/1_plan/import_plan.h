// An earlier step of the restore reaching into a later one: the plan includes the apply. The apply builds
// on the plan, never the other way round, so the checker refuses the include.
#pragma once
#include "restore/5_apply/import_apply.h"
