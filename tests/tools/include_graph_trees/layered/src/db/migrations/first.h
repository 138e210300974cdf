// A sub-folder builds on its folder: the migrations on the schema of the database.
#pragma once
#include "db/store.h"
