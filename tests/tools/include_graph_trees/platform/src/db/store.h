// The database is below the shell and is engine code: including the platform is refused.
#pragma once
#include "core/clock.h"
#include "shell/host.h"
