/*
 * Stages a book file for import and measures a picked file, both in the blocking pool through
 * call.blocking instead of with_db. Staging hands the import the `Db` state itself, the blob
 * directory and an adapter, AppImportSources, through which it reaches application resources
 * without knowing the shell. Failures leave the pool body as exceptions.
 */
#include "commands/import_commands.h"

#include <fmt/format.h>

#include "commands/command_call.h"
#include "commands/resource_commands.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "desktop/external_open_queue.h"
#include "import/book_import.h"
#include "import/import_records.h"
#include "import/import_session.h"
#include "import/selected_book_file.h"
#include "shell/ok_encoded.h"
#include "shell/paths.h"

namespace qm::commands {

namespace {

// The import's way to the resource table and the application's local data folder.
class AppImportSources final : public import::ImportSources {
 public:
  // Keeps only a reference, so the adapter must not outlive the application; staging creates one
  // per run on the task's stack.
  explicit AppImportSources(shell::App& app) : app_(app) {}

  UniqueFd take_resource(std::string_view id) override { return take_resource_for_import(app_, id); }

  std::optional<std::string> import_owner() override {
    // The session is looked up with try_state, so a run without one yields no owner instead of
    // failing.
    if (const auto* session = app_.try_state<import::ImportSession>()) return session->id;
    return std::nullopt;
  }

  std::filesystem::path local_data_dir() override {
    try {
      return app_.paths().app_local_data_dir();
    } catch (const shell::PathError& e) {
      // Turns the shell's path error into an internal command error, keeping its text behind a
      // fixed prefix.
      throw internal_error(fmt::format("Failed to locate the import cache: {}", e.what()));
    }
  }

 private:
  shell::App& app_;
};

}  // namespace

shell::Reply library_stage_import(commands::CommandCall& call) {
  const import::StageImportRequest request = call.args().required<import::StageImportRequest>("request");
  shell::App& app = call.app;
  const import::StageImportResult result = call.blocking([&] {
    // Only a request that carries an epoch is checked against the external-open queue, and the
    // check comes before the import touches anything.
    if (request.external_open_epoch) {
      desktop::check_external_open_admission(app.body_state<desktop::ExternalOpenQueue>(), request.external_open_epoch);
    }
    AppImportSources sources(app);
    // The import takes `Db` itself, once per stage, so that the file copy between stages holds no lock.
    return import::run_book_import(app.body_state<db::Db>(), app.body_state<db::DataDir>().path(), request,
                                   sources);
  });
  return shell::OkJson{import::encode_staged_import_json(result)};
}

shell::Reply book_file_size(commands::CommandCall& call) {
  const std::string path = call.args().required<std::string>("path");
  const std::uint64_t size = call.blocking([&] {
    std::expected<std::uint64_t, std::string> measured = import::book_file_size(path);
    // The failure text becomes the rejection as it stands; a size is returned only on success.
    if (!measured) throw shell::TextRejection(std::move(measured.error()));
    return *measured;
  });
  return shell::ok_encoded(size);
}

}  // namespace qm::commands
