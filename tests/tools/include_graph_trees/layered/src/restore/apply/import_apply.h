// A later step of the restore builds on an earlier one: the apply on the plan.
#pragma once
#include "restore/plan/import_plan.h"
