/*
 * Moves a staged program between objects and ends it, so that one object at a time answers for the
 * folder on disk. The destructor and the move assignment both go through release(), and an empty
 * directory_ tells it that there is no folder to remove.
 */
#include "restore/base/program_stage.h"

#include <system_error>
#include <utility>

#include "core/command_error.h"
#include "core/log.h"

namespace qm::restore {

RestoreProgramStage::RestoreProgramStage(RestoreProgramStage&& other) noexcept
    : hold_(std::move(other.hold_)),
      id_(std::move(other.id_)),
      directory_(std::exchange(other.directory_, {})),
      database_(std::move(other.database_)) {}

RestoreProgramStage& RestoreProgramStage::operator=(RestoreProgramStage&& other) noexcept {
  // Without this test a self-assignment would delete the folder and then keep the emptied stage.
  if (this != &other) {
    release();
    hold_ = std::move(other.hold_);
    id_ = std::move(other.id_);
    directory_ = std::exchange(other.directory_, {});
    database_ = std::move(other.database_);
  }
  return *this;
}

RestoreProgramStage::~RestoreProgramStage() { release(); }

void RestoreProgramStage::release() noexcept {
  database_ = sql::Connection();
  if (!directory_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      log::warn(kProgramStageTarget, "Restore program stage cleanup failed: {}", io_error_text(ec));
    directory_.clear();
  }
  // Only now: a folder whose removal failed is never served again, and the next start's sweep takes it.
  hold_ = plugins::RestoreCandidateHold();
}

}  // namespace qm::restore
