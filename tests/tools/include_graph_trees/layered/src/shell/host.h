#pragma once
#include "library/book.h"
