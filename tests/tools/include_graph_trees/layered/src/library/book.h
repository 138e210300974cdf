// A domain includes a domain it lists among its uses: the library builds on the covers.
#pragma once
#include "covers/cover.h"
#include "db/store.h"
