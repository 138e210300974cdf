#include "app/desktop_setup.h"

#include <nlohmann/json.hpp>

#include "blobs/blob_settled_mark.h"
#include "core/log.h"
#include "desktop/desktop_shell.h"
#include "json/value.h"
#include "settings/app_theme.h"
#include "json/encode.h"
#include "import/import_session.h"
#include "db/database.h"
#include "db/commit_work.h"
#include "db/db.h"

namespace qm::app {

namespace {

std::filesystem::path resolved(const std::function<std::filesystem::path()>& resolve) {
  try {
    return resolve();
  } catch (const shell::PathError& e) {
    throw map_framework_error(e.what());
  }
}

// The scheme of a URL as the URL standard reads it (lower-cased); empty when the text has none.
bool has_deep_link_scheme(const std::string& url) { return shell::uri_scheme_of(url) == desktop::kDeepLinkScheme; }
}  // namespace

std::string theme_init_script(std::string_view theme) {
  const std::string word = json::encode_json_text(std::string(theme));
  return "(function () {\n"
         "  var theme = " + word + ";\n"
         "  function apply(root) {\n"
         "    root.setAttribute('data-theme', theme);\n"
         "    root.style.colorScheme = theme;\n"
         "  }\n"
         "  if (document.documentElement) {\n"
         "    apply(document.documentElement);\n"
         "    return;\n"
         "  }\n"
         "  var observer = new MutationObserver(function () {\n"
         "    if (document.documentElement) {\n"
         "      observer.disconnect();\n"
         "      apply(document.documentElement);\n"
         "    }\n"
         "  });\n"
         "  observer.observe(document, { childList: true });\n"
         "})();\n";
}

void on_deep_link_urls(shell::App& app, const shell::OkJson& payload) {
  nlohmann::json urls;
  try {
    urls = json::parse_json(payload.json);
  } catch (...) {
    return;
  }
  if (!urls.is_array()) return;
  bool ours = false;
  for (const auto& u : urls) ours = ours || (u.is_string() && has_deep_link_scheme(u.get<std::string>()));
  if (!ours || !app.has_window("main")) return;
  for (shell::WindowOp op : {shell::WindowOp::Show, shell::WindowOp::Unminimize, shell::WindowOp::Focus}) {
    try {
      app.host().window_op("main", op);
    } catch (...) {
    }
  }
}

void setup_desktop_app(shell::App& app, const DesktopSeams& seams) {
  // 1. External previews: housekeeping, start-up goes on without it.
  if (seams.init_external_previews) {
    try {
      seams.init_external_previews(app);
    } catch (const CommandError& e) {
      log::warn(log::kRootTarget, "External resource startup cleanup pending: {}", e.display());
    }
  }
  // 2. Start at login.
  if (seams.register_start_at_login) seams.register_start_at_login(app);
  // 3. Deep links.
  app.listen(std::string(desktop::kDeepLinkEvent), [weak = std::weak_ptr<shell::App>(app.handle())](const shell::OkJson& payload) {
    if (auto handle = weak.lock()) on_deep_link_urls(*handle, payload);
  });
  // 4. Backup tasks.
  if (seams.create_backup_tasks) seams.create_backup_tasks(app);
  // 5. Backup staging: the root must resolve even while the staging itself is not in the build.
  const auto staging_root = resolved([&] { return app.paths().app_data_dir(); }) / kBackupStagingDirName;
  if (seams.create_backup_staging) seams.create_backup_staging(app, staging_root);

  // 6. Database.
  std::optional<db::OpenedDatabase> opened;
  try {
    const auto data_dir = resolved([&] { return app.paths().app_data_dir(); });
    opened.emplace(db::open_database(data_dir, seams.open_database_hooks));
  } catch (const CommandError& e) {
    log::error(log::kRootTarget, "database initialization failed: {}", e.display());
    throw;
  }
  sql::Connection& conn = opened->connection;
  const db::DataDir& data_dir = opened->data_dir;

  // 7, 8. Interrupted plugin updates. Nothing else can reach the connection yet, so no lock is taken. (What
  // interrupted plugin asset writes left is the background recovery's, after a run that did not end
  // settled: finding it walks the whole blob folder.)
  if (seams.recover_plugin_updates) seams.recover_plugin_updates(conn, data_dir.join("plugins"));
  // Interrupted blob writes: a put's row settled with its file, before the page can read a blob; whether
  // the last run ended settled tells the background recovery whether to look for what it left.
  if (seams.recover_blob_writes) {
    app.manage<blobs::LastBlobRun>(seams.recover_blob_writes(conn, data_dir.path()));
  }
  // 9. Theme.
  const std::optional<std::string> theme = settings::read_app_theme_settings(conn);
  // 10. Desktop preferences.
  if (seams.load_desktop_preferences_at_startup) {
    try {
      seams.load_desktop_preferences_at_startup(app, conn);
    } catch (const CommandError& e) {
      log::error(log::kRootTarget, "desktop preferences initialization failed: {}", e.display());
      throw;
    }
  }
  // 11. Db, DataDir, ImportSession: from here on every request of the page can reach the database.
  app.manage<db::Db>(std::move(opened->connection));
  app.manage<db::DataDir>(opened->data_dir);
  app.manage<import::ImportSession>(import::ImportSession{import::new_import_session_id()});
  opened.reset();
  // What a checkpoint of the log makes due (the files of deleted blobs, put records) runs on the blocking
  // pool, not in whichever command's commit the checkpoint came with.
  db::schedule_commit_work(app.shared_state<db::Db>(),
                           [weak = std::weak_ptr<shell::App>(app.handle())](BlockingPool::Job job) {
                             const std::shared_ptr<shell::App> handle = weak.lock();
                             if (!handle) return false;
                             handle->blocking_pool().submit(std::move(job));
                             return true;
                           });

  // 12. Background recovery, not waited for.
  if (seams.startup_recovery_blocking) {
    BlockingPool::Job job;
    job.run = [handle = app.handle(), recover = seams.startup_recovery_blocking](std::uint64_t) {
      try {
        recover(*handle);
      } catch (...) {
        // It logs its own failures.
      }
    };
    app.blocking_pool().submit(std::move(job));
  }

  // 13. Main window: hidden and undecorated whatever the configuration says; the placement restore
  // shows it.
  const shell::WindowSpec* configured = nullptr;
  for (const auto& w : app.config().windows) {
    if (w.label == "main") {
      configured = &w;
      break;
    }
  }
  if (configured == nullptr) throw map_framework_error("the window \"main\" is missing from the configuration");
  shell::WindowSpec window_spec = *configured;
  if (seams.apply_plugin_sandbox_policy) seams.apply_plugin_sandbox_policy(app, window_spec);
  window_spec.visible = false;
  window_spec.decorations = false;
  if (theme) {
    window_spec.init_scripts.push_back(theme_init_script(*theme));
    window_spec.background_rgba = *theme == "dark" ? kDarkBackground : kLightBackground;
  }
  app.host().create_window(app, window_spec);
  if (!theme) {
    try {
      if (app.host().system_theme("main") == shell::Theme::Dark) app.host().set_background("main", kDarkBackground);
    } catch (...) {
    }
  }

  // 14. Placement.
  if (seams.restore_window_bounds) {
    seams.restore_window_bounds(app);
  } else {
    app.host().window_op("main", shell::WindowOp::Show);
    app.host().window_op("main", shell::WindowOp::Focus);
  }
}

}  // namespace qm::app