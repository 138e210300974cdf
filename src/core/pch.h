// Precompiled header of the engine: the standard headers that nearly every translation unit includes,
// and SQLite's C header, which costs next to nothing to carry. Nothing of the project's own belongs here.
//
// The JSON and formatting libraries stay out on purpose: every unit that loads the header pays for what
// it carries (a larger image to read, and the header's pending template instantiations done again in
// each unit), which for those two is seconds a unit, also in the many units that never use them. The
// units that do use them include them themselves.
#pragma once
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
