// HeadlessPeer: `quiremark --headless` as a child process on a data folder of its own, driven the way the
// web application would drive it: one request a line in, the reply line with the same id out (events
// are skipped). For the tests that check a command family over the real JSON-lines protocol; with the
// reply forms to compare whole replies against, and a fixture that owns the folder, the peer and a way
// to reach the program's database file from the test. One test at a time.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/sqlite.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qm::shell::testing {

class HeadlessPeer {
 public:
  explicit HeadlessPeer(const std::filesystem::path& root) : HeadlessPeer(isolated_environment(root)) {}
  explicit HeadlessPeer(const std::map<std::string, std::string>& env)
      : child_(QM_EXECUTABLE_PATH, {"--headless"}, env), data_dir_(data_dir_of(env)) {}
  // The program run under `wrapper` (such as strace with its options), which must end with the program's
  // own standard input and output passed through.
  HeadlessPeer(const std::string& wrapper, std::vector<std::string> wrapper_args,
               const std::map<std::string, std::string>& env)
      : child_(wrapper, with_program(std::move(wrapper_args)), env), data_dir_(data_dir_of(env)) {}
  ~HeadlessPeer() { end_input_and_wait(); }
  HeadlessPeer(const HeadlessPeer&) = delete;
  HeadlessPeer& operator=(const HeadlessPeer&) = delete;

  // Sends one request (its "id" is set here) and answers the reply without its id: {"ok": …},
  // {"error": …}, {"okBase64": …}.
  nlohmann::json request(nlohmann::json request) {
    request["id"] = ++id_;
    return send_line(request.dump());
  }
  // The same for a request written as text (members in the order the text has them), without its "id":
  // "{\"cmd\": …}" is sent as "{\"id\":N,\"cmd\": …}".
  nlohmann::json request_text(std::string_view text) {
    std::string line = "{\"id\":" + std::to_string(++id_) + ",";
    line.append(text.substr(text.find('{') + 1));
    return send_line(line);
  }
  // An IPC call with named arguments.
  nlohmann::json call(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
    return request(nlohmann::json{{"cmd", cmd}, {"args", std::move(args)}});
  }
  // Sends an IPC call without waiting for its reply, so that more calls can go beside it; answers its id.
  int send_call(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
    nlohmann::json request{{"id", ++id_}, {"cmd", cmd}, {"args", std::move(args)}};
    child_.write_line(request.dump());
    return id_;
  }
  // The next reply of any call sent with send_call, as {"id": …, and the reply's members}.
  nlohmann::json next_reply() {
    for (;;) {
      auto line = child_.read_line();
      if (!line) {
        ADD_FAILURE() << "the output ended before a reply";
        return nullptr;
      }
      nlohmann::json value = nlohmann::json::parse(*line);
      if (take_callback(value)) continue;
      if (!value.contains("event")) return value;
    }
  }
  // Reads on until the next event named `event` and answers its payload; the replies of calls sent with
  // send_call that come meanwhile are dropped. Null when the output ends, or when no line came for
  // `quiet_ms`.
  nlohmann::json next_event(std::string_view event, int quiet_ms) {
    auto line = next_event_line(event, quiet_ms);
    return line ? (*line)["payload"] : nullptr;
  }
  // The same, for an event whose payload may be null: whether it came.
  bool event_comes(std::string_view event, int quiet_ms) { return next_event_line(event, quiet_ms).has_value(); }
  // Closes the program's standard input (the page is gone: the program exits) and waits for its end;
  // its exit code, or 128 + the signal number.
  int end_input_and_wait() {
    child_.close_stdin();
    return child_.wait();
  }
  // The page callbacks written so far (channel messages among them), in output order: each line's
  // {"callback", "webview", "argument"}. They are kept while replies are awaited.
  const std::vector<nlohmann::json>& callbacks() const { return callbacks_; }
  void clear_callbacks() { callbacks_.clear(); }
  // Reads on until the next page callback (keeping it with the others) and answers it; a reply read
  // meanwhile is a test failure.
  nlohmann::json next_callback() {
    for (;;) {
      auto line = child_.read_line();
      if (!line) {
        ADD_FAILURE() << "the output ended before a callback";
        return nullptr;
      }
      nlohmann::json value = nlohmann::json::parse(*line);
      if (take_callback(value)) return value;
      if (!value.contains("event")) ADD_FAILURE() << "a reply came first: " << *line;
    }
  }
  // The next page callback or reply, whichever the child writes first (a callback is also kept with
  // the others); null when the output ends.
  nlohmann::json next_message() {
    for (;;) {
      auto line = child_.read_line();
      if (!line) return nullptr;
      nlohmann::json value = nlohmann::json::parse(*line);
      if (take_callback(value) || !value.contains("event")) return value;
    }
  }
  // The child's process id (to end it as a crash would).
  pid_t pid() const { return child_.pid(); }
  // Waits for the child's end; its exit code, or 128 + the signal number.
  int wait() { return child_.wait(); }
  // Waits until the shell has saved its window's placement, which it does a moment after start. For a
  // test whose next steps must see the library unchanged from here on (a backup capture, a context source
  // revision held across calls, a library compared with its state at a restore plan). Not for a plan
  // and its checks alone: the save waits while a restore is planned.
  void wait_for_window_placement_save() const;
  // A raw-body call with its headers.
  nlohmann::json call_raw(std::string_view cmd, nlohmann::json headers, const std::vector<std::uint8_t>& body) {
    return request(nlohmann::json{{"cmd", cmd}, {"headers", std::move(headers)}, {"bodyBase64", base64_encode(body)}});
  }

 private:
  nlohmann::json send_line(const std::string& request_line) {
    child_.write_line(request_line);
    for (;;) {
      auto line = child_.read_line();
      if (!line) {
        ADD_FAILURE() << "the output ended before a reply; the child ended with " << child_.wait()
                      << ", its standard error ending:\n"
                      << child_.stderr_tail();
        return nullptr;
      }
      nlohmann::json value = nlohmann::json::parse(*line);
      if (value.contains("event") || take_callback(value)) continue;
      if (!value.contains("id")) {
        ADD_FAILURE() << "a line without an id: " << *line;
        continue;
      }
      EXPECT_EQ(value.at("id"), id_);
      value.erase("id");
      return value;
    }
  }

  static std::filesystem::path data_dir_of(const std::map<std::string, std::string>& env) {
    const auto home = env.find("XDG_DATA_HOME");
    return home == env.end() ? std::filesystem::path() : std::filesystem::path(home->second) / "com.quiremark.app";
  }
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.push_back(QM_EXECUTABLE_PATH);
    args.push_back("--headless");
    return args;
  }
  std::optional<nlohmann::json> next_event_line(std::string_view event, int quiet_ms) {
    for (;;) {
      auto line = child_.read_line_within(quiet_ms);
      if (!line) return std::nullopt;
      nlohmann::json value = nlohmann::json::parse(*line);
      if (take_callback(value)) continue;
      if (value.contains("event") && value["event"] == event) return value;
    }
  }
  bool take_callback(const nlohmann::json& value) {
    if (!value.contains("callback")) return false;
    callbacks_.push_back(value);
    return true;
  }

  ChildProcess child_;
  std::filesystem::path data_dir_;  // the application data folder of the child's environment
  int id_ = 0;
  std::vector<nlohmann::json> callbacks_;
};

// The bytes of an {"okBase64": …} reply (a test failure, and nothing, for any other reply).
inline std::vector<std::uint8_t> ok_bytes(const nlohmann::json& reply) {
  if (!reply.contains("okBase64")) {
    ADD_FAILURE() << reply.dump().substr(0, 300);
    return {};
  }
  return base64_decode(reply["okBase64"].get<std::string>()).value();
}

// The replies as the peer writes them: {"ok": value}, {"error": {code, message}}, and {"error": text}
// for a call the shell rejected before it ran (invalid arguments).
inline nlohmann::json ok_reply(nlohmann::json value) { return nlohmann::json{{"ok", std::move(value)}}; }
inline nlohmann::json error_reply(std::string_view code, std::string_view message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}};
}
inline nlohmann::json rejected_reply(std::string_view text) { return nlohmann::json{{"error", text}}; }
// The text of a reply's rejection (a plain text or the message of a {code, message}); empty when it has none.
inline std::string error_text(const nlohmann::json& reply) {
  if (!reply.contains("error")) return {};
  const auto& e = reply["error"];
  return e.is_string() ? e.get<std::string>() : e.value("message", e.dump());
}

// The application data folder of a peer started on `root` (the isolated XDG data home plus the
// application identifier).
inline std::filesystem::path peer_data_dir(const std::filesystem::path& root) {
  return root / "data" / "com.quiremark.app";
}

// Up to 30 s. The save is a debounced write into app_kv, which is a context source and part of the
// library a backup captures and a restore plan digests: a test that holds a source revision across calls,
// or compares the library before and after its steps, must not have that write land in between.
inline void HeadlessPeer::wait_for_window_placement_save() const {
  if (data_dir_.empty()) {
    ADD_FAILURE() << "the child's environment names no data folder";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::filesystem::path database = data_dir_ / "quire-mark.db";
  std::string last_error = "no database yet";
  for (;;) {
    // The child may not have made its database, or its tables, yet.
    if (std::filesystem::exists(database)) {
      try {
        auto conn = sql::Connection::open(database.string(), SQLITE_OPEN_READONLY);
        conn.exec("PRAGMA busy_timeout = 5000");
        sql::Statement st = conn.prepare("SELECT 1 FROM app_kv WHERE key = 'device:main-window-placement'");
        if (st.step()) return;
        last_error = "no placement row yet";
      } catch (const std::exception& e) {
        last_error = e.what();
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the window placement was never saved: " << last_error;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A connection of this process to the database of a peer run on `root`, for use between two calls (each
// side waits for the other's lock): for states no command makes, such as rows of one millisecond or damaged
// values, and for rows no command shows.
inline sql::Connection open_peer_database(const std::filesystem::path& root) {
  auto conn = sql::Connection::open((peer_data_dir(root) / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
  conn.exec("PRAGMA busy_timeout = 5000");
  return conn;
}

// A fixture with a data folder of its own and a peer on it.
struct HeadlessPeerTest : ::testing::Test {
  TempDir root;
  HeadlessPeer host{root.path()};

  std::filesystem::path data_dir() const { return peer_data_dir(root.path()); }
  // open_peer_database of this test's peer.
  sql::Connection open_database() const { return open_peer_database(root.path()); }
  void exec(const std::string& sql) const { open_database().exec(sql); }
};

}  // namespace qm::shell::testing
