// A connection setting (a PRAGMA with an integer value, such as cache_size or mmap_size) changed for the
// length of one long restore step and given back when the step ends, however it ends. For settings that
// only change how fast a connection works, never what it stores. Used on the thread holding the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command_error.h"
#include "core/sqlite.h"

namespace qm::restore {

class TemporarySetting {
 public:
  TemporarySetting(sql::Connection& conn, std::string_view pragma, std::int64_t value) : conn_(conn), pragma_(pragma) {
    {
      sql::Statement st = conn_.prepare("PRAGMA " + pragma_);
      if (st.step()) before_ = st.column_int64(0);
    }
    conn_.exec("PRAGMA " + pragma_ + "=" + std::to_string(value));
  }
  ~TemporarySetting() {
    try {
      conn_.exec("PRAGMA " + pragma_ + "=" + std::to_string(before_));
    } catch (const CommandError&) {
      // The setting lives with the connection only and changes no data.
    }
  }
  TemporarySetting(const TemporarySetting&) = delete;
  TemporarySetting& operator=(const TemporarySetting&) = delete;

 private:
  sql::Connection& conn_;
  std::string pragma_;
  std::int64_t before_ = 0;
};

}  // namespace qm::restore
