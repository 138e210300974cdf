// The composition root may include every layer below it.
#pragma once
#include "core/clock.h"
#include "db/store.h"
