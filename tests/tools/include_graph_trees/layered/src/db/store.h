#pragma once
#include "core/clock.h"
#include "store_rows.h"
