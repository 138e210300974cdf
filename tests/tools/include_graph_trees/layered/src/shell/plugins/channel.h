// The platform may include the domains below it, and the plugins the shell they plug into.
#pragma once
#include "shell/host.h"
