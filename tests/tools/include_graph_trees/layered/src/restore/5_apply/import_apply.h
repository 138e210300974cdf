// A later step of the restore builds on an earlier one: the apply on the plan.
#pragma once
#include "restore/1_plan/import_plan.h"
