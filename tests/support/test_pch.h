// Precompiled header of the test program.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_paths.h"
