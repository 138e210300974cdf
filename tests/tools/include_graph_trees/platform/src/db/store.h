// The database layer sits above the shell but is engine code: including the platform is refused.
#pragma once
#include "core/clock.h"
#include "shell/host.h"
