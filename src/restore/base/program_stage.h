// RestoreProgramStage: one plugin program staged for a restore review. Its files lie, copied and
// verified, in the restore candidate folder "plugins/.candidates/.restore-<token>" of the data directory,
// where the plugin scheme serves them under the candidate path with the token while the stage holds it
// (plugins/restore_candidates.h); its storage is a private in-memory database with the full schema and a
// copy of the plugin's chosen data. It lives in the planned restore until the plugin is staged again or
// the task ends; its end removes the directory (one already gone is no error, any other failure is
// logged at warn and otherwise ignored), then lets go of the token, and closes the database.
//
// Owned by the planned restore, so by the one command that has the task checked out; move-only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "plugins/restore_candidates.h"

namespace qm::restore {

inline constexpr std::string_view kProgramStageTarget =
    "quire_mark_desktop_lib::storage::backup_archive::event_plan::rows::files::program_stage";

class RestoreProgramStage {
 public:
  RestoreProgramStage(plugins::RestoreCandidateHold hold, std::string id, std::filesystem::path directory,
                      sql::Connection database)
      : hold_(std::move(hold)), id_(std::move(id)), directory_(std::move(directory)), database_(std::move(database)) {}
  RestoreProgramStage(RestoreProgramStage&& other) noexcept;
  RestoreProgramStage& operator=(RestoreProgramStage&& other) noexcept;
  RestoreProgramStage(const RestoreProgramStage&) = delete;
  RestoreProgramStage& operator=(const RestoreProgramStage&) = delete;
  ~RestoreProgramStage();

  const std::string& token() const { return hold_.token(); }
  const std::string& id() const { return id_; }
  const std::filesystem::path& directory() const { return directory_; }
  sql::Connection& database() { return database_; }

 private:
  void release() noexcept;

  plugins::RestoreCandidateHold hold_;
  std::string id_;
  std::filesystem::path directory_;  // empty once moved from
  sql::Connection database_;
};

}  // namespace qm::restore
