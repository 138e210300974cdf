// ResourceBenchApp: the application the resource benchmarks call their commands on: a scripted host, a
// database with its data directory, the resource table and the directory grant table, all in a fresh
// folder under the system's temporary folder that goes with the object. Calls go through the dispatch
// table and wait for their reply. One thread drives it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/dispatch_table.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "db/db.h"
#include "resources/directory_grants.h"
#include "resources/resource_files.h"
#include "shell/app_builder.h"
#include "support/scripted_host.h"

struct ResourceBenchApp {
  std::filesystem::path root;
  qm::shell::ScriptedHost host;
  std::shared_ptr<qm::shell::App> app;

  explicit ResourceBenchApp(std::string_view name)
      : root(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "tmp");
    auto opened = qm::db::open_database(root / "data");
    qm::shell::AppBuilder builder;
    builder.threads(2, 2);
    builder.manage<qm::db::DataDir>(opened.data_dir);
    builder.manage<qm::db::Db>(std::move(opened.connection));
    builder.manage<qm::resources::ResourceFiles>(qm::resources::ContextProof{}, root / "tmp");
    builder.manage<qm::resources::DirectoryGrants>();
    app = builder.build(qm::shell::ShellConfig{"com.quiremark.app", "bench://localhost", {}, {}}, host);
  }
  ~ResourceBenchApp() {
    // The last task of a call may still hold the application (and so the database) for a moment.
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  qm::shell::Reply call(std::string cmd, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<qm::shell::Reply>>();
    auto reply = promise->get_future();
    qm::shell::InvokeRequest r;
    r.cmd = std::move(cmd);
    r.body = std::move(args);
    r.window = r.webview = "main";
    r.responder = qm::shell::Responder([promise](qm::shell::Reply v) { promise->set_value(std::move(v)); });
    qm::app::dispatch_ipc_command(*app, r);
    return reply.get();
  }
  // The value of an "ok" reply (the benchmark is broken, and stops, on any other).
  nlohmann::json ok(std::string cmd, nlohmann::json args) {
    return nlohmann::json::parse(std::get<qm::shell::OkJson>(call(std::move(cmd), std::move(args))).json);
  }
  std::string opened_id(const qm::shell::Reply& r) {
    return nlohmann::json::parse(std::get<qm::shell::OkJson>(r).json)["id"].get<std::string>();
  }
};
