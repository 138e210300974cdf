/*
 * Carries log records both ways between the page and the shell. The log command checks the page's
 * record, folds its key-values into the message and its location into the target, and writes it.
 * In the other direction a sink encodes the records that pass its filters and posts them to the
 * main thread, where the page's listeners receive them. A thread-local flag keeps records logged
 * during that delivery from being posted in turn, which could otherwise feed itself endlessly.
 */
#include "shell/plugins/log_plugin.h"

#include <fmt/format.h>

#include "json/command_args.h"
#include "shell/app.h"
#include "shell/log_setup.h"
#include "shell/ok_encoded.h"

namespace qm::shell {
namespace {

// Set while this thread delivers forwarded records: what the delivery logs stays in the log.
thread_local bool delivering_log_records = false;

// The default stands for 5 in practice, since the log command refuses numbers outside 1 to 5
// before calling this.
log::Level level_of(int page_level) {
  switch (page_level) {
    case 1: return log::Level::Trace;
    case 2: return log::Level::Debug;
    case 3: return log::Level::Info;
    case 4: return log::Level::Warn;
    default: return log::Level::Error;
  }
}

// A log record as the page's log listeners get it.
struct PageLogRecord {
  std::string_view message;
  int level = 0;
};

constexpr auto describe_record(json::RecordTag<PageLogRecord>) {
  using namespace qm::json;
  return record<PageLogRecord>("LogRecord", Unknown::ignore, member("message", &PageLogRecord::message),
                               member("level", &PageLogRecord::level));
}

}  // namespace

int page_log_level(log::Level level) {
  switch (level) {
    case log::Level::Trace: return 1;
    case log::Level::Debug: return 2;
    case log::Level::Info: return 3;
    case log::Level::Warn: return 4;
    case log::Level::Error: return 5;
  }
  return 5;
}

std::vector<PluginCommand> log_plugin_commands() {
  std::vector<PluginCommand> out;
  out.push_back(inline_plugin_command("log", [](App&, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto level = args.required<int>("level");
    if (level < 1 || level > 5) throw json::InvalidArgs("level", request.cmd, fmt::format("unknown level {}", level));
    std::string message = args.required<std::string>("message");
    const auto location = args.optional<std::string>("location");
    if (const auto values = args.optional<std::map<std::string, nlohmann::json>>("keyValues")) {
      // The map yields its keys in sorted order, and strings go in without quotes: "saved" with
      // path "a.md" and n 3 becomes "saved n=3 path=a.md".
      for (const auto& [key, value] : *values) {
        message += fmt::format(" {}={}", key, value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
    const std::string target = location ? "webview:" + *location : std::string("webview");
    log::write(level_of(level), target, std::move(message));
    return ok_null();
  }));
  return out;
}

int install_page_log_forwarding(App& app) {
  const TargetLevels levels = TargetLevels::application();
  return log::add_sink([weak = std::weak_ptr<App>(app.handle()), levels](const log::Record& record) {
    // Runs under the log's lock: nothing here may log, and delivery waits for the main thread.
    if (delivering_log_records || !levels.allows(record.level, record.target)) return;
    auto app = weak.lock();
    // Checked before encoding, so that with no listener a record costs neither the encoding nor a
    // main-thread task.
    if (!app || !app->page_listeners().has_listener(kPageLogEvent)) return;
    // PageLogRecord only views the message, so the JSON is made before the sink returns and the
    // posted task carries that text.
    OkJson payload = ok_encoded(PageLogRecord{record.message, page_log_level(record.level)});
    app->run_on_main_thread([weak, payload = std::move(payload)] {
      auto app = weak.lock();
      if (!app) return;
      delivering_log_records = true;
      app->page_listeners().deliver(app->host(), kPageLogEvent, nullptr, payload);
      delivering_log_records = false;
    });
  });
}

}  // namespace qm::shell
