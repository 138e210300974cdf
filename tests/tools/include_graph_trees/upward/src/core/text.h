// A core header that reaches up into the database layer: the checker refuses it.
#pragma once
#include "db/connection.h"
