// The composition root may include every tier below it.
#pragma once
#include "core/clock.h"
#include "db/store.h"
