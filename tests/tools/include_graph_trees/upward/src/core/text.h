// A core header that reaches up into the spine (the database): the checker refuses it.
#pragma once
#include "db/connection.h"
