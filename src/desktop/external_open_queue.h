// ExternalOpenQueue: the book files that reached the application from outside (first-launch arguments,
// later launches forwarded by the single-instance channel) until the web application takes them, the
// epoch that names the grant under which they arrived, and the external-file policy that follows the
// `fileAssociations` preference. All fields sit behind one poisonable lock (`state`). Lock order:
// `Db` before this lock; no operation here takes `Db`, and no lock is held while the window is brought
// forward or the event is emitted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/locked.h"
#include "json/record.h"

namespace qm::desktop {

enum class ExternalFilePolicy : std::uint8_t { NotLoaded, Refusing, Accepting };

struct ExternalOpenFields {
  std::string epoch;               // random version-4 UUID, lower-case hyphenated
  std::vector<std::string> paths;  // pending files in arrival order; empty while refusing
  ExternalFilePolicy policy = ExternalFilePolicy::NotLoaded;
};

// The managed state. Construction is `new_external_open_queue`: a fresh epoch, the given start-up
// paths, policy not loaded.
struct ExternalOpenQueue {
  explicit ExternalOpenQueue(std::vector<std::string> startup_paths = {});
  Locked<ExternalOpenFields> state;
};

// The answer of a take: {"epoch", "paths"}, in that order.
struct ExternalOpenTake {
  std::string epoch;
  std::vector<std::string> paths;
  friend bool operator==(const ExternalOpenTake&, const ExternalOpenTake&) = default;
};
constexpr auto describe_record(json::RecordTag<ExternalOpenTake>) {
  using namespace json;
  return record<ExternalOpenTake>("ExternalOpenTake", Unknown::ignore, member("epoch", &ExternalOpenTake::epoch),
                                  member("paths", &ExternalOpenTake::paths));
}
std::string encode_external_open_take(const ExternalOpenTake& take);

// The event announcing new files; payload null, to every webview.
inline constexpr std::string_view kExternalOpenRequestEvent = "external-open-request";
inline constexpr std::string_view kExternalOpenLogTarget = "quire_mark_desktop_lib::external_open";

// What a second launch needs of the shell; the shell's application handle implements it.
class ExternalOpenHost {
 public:
  virtual ~ExternalOpenHost() = default;
  // The shell's deep-link handling sees every second launch's arguments first.
  virtual void offer_deep_link(const std::vector<std::string>& arguments) = 0;
  // Shows, un-minimises and focuses the window "main", ignoring each failure; false when it does not exist.
  virtual bool bring_main_window_forward() = 0;
  // Emits "external-open-request" (payload null) to every webview; may throw, which is ignored.
  virtual void emit_external_open_request() = 0;
};

// The single-instance callback in the running instance: `arguments` is the later launch's full argument
// list (program path first), `working_dir` its current directory; the book files among the arguments
// follow the rule of core/launch_arguments.h. Main thread.
void on_second_instance(ExternalOpenHost& host, ExternalOpenQueue& queue, const std::vector<std::string>& arguments,
                        const std::optional<std::filesystem::path>& working_dir);

// "external_open_take": the epoch and every pending path, leaving none. Throws "settings/unavailable"
// "External file policy has not loaded" before the policy is known; a poisoned lock throws the
// poisoned-lock "db/error".
ExternalOpenTake take_external_open_files(ExternalOpenQueue& queue);
// "external_open_is_current": true exactly when accepting and `epoch` equals the current epoch.
bool is_current_external_open(ExternalOpenQueue& queue, std::string_view epoch);

// The import admission: a request that carries an epoch which is no longer current is refused with
// "ui/unavailable" "External file request was revoked before native import admission".
void check_external_open_admission(ExternalOpenQueue& queue, const std::optional<std::string>& epoch);

// The policy update, on fields the caller has locked (`queue.state.with(...)`): a first or changed
// policy takes a new epoch; refusing drops every path; `withdraw` (the settings write removed the
// general settings) drops every path and takes a new epoch in any case.
void set_external_file_policy(ExternalOpenFields& fields, bool enabled, bool withdraw);

}  // namespace qm::desktop
