/*
 * Moves and destroys a program stage so that its folder has one owner and is deleted with it.
 */
#include "restore/restore_program_stage.h"

#include <system_error>
#include <utility>

#include "core/command_error.h"
#include "core/log.h"

namespace qm::restore {

RestoreProgramStage::RestoreProgramStage(RestoreProgramStage&& other) noexcept
    : token_(std::move(other.token_)),
      id_(std::move(other.id_)),
      directory_(std::exchange(other.directory_, {})),
      database_(std::move(other.database_)) {}

RestoreProgramStage& RestoreProgramStage::operator=(RestoreProgramStage&& other) noexcept {
  if (this != &other) {
    release();
    token_ = std::move(other.token_);
    id_ = std::move(other.id_);
    directory_ = std::exchange(other.directory_, {});
    database_ = std::move(other.database_);
  }
  return *this;
}

RestoreProgramStage::~RestoreProgramStage() { release(); }

void RestoreProgramStage::release() noexcept {
  // The connection is replaced, and so closed, before the folder goes. A failed removal is only
  // logged, since this runs in destructors.
  database_ = sql::Connection();
  if (directory_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(directory_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    log::warn(kProgramStageTarget, "Restore program stage cleanup failed: {}", io_error_text(ec));
  directory_.clear();
}

}  // namespace qm::restore
