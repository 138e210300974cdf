// Precompiled header of the engine: the heavy third-party and standard headers that most translation
// units include. Nothing of the project's own belongs here.
#pragma once
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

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
