/*
 * Builds the page commands that look for, download and install an update. A check registers the
 * found update in app.resources() and answers its id; a download looks that id up, works on a copy
 * with its own headers and timeout, and registers the bytes under a second id; installing takes
 * both ids, or one command does the two steps without the second resource. Arguments are decoded
 * before the facility runs, so their errors pass unchanged, while an UpdateError from the facility
 * becomes a text rejection.
 */
#include "desktop/updater_plugin.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <variant>

#include "core/ascii.h"

#include "json/command_args.h"
#include "json/encode.h"
#include "shell/app.h"
#include "shell/ok_encoded.h"
#include "shell/plugins/channel.h"

namespace qm::desktop {
namespace {

using shell::App;
using shell::InvokeRequest;
using shell::OkJson;
using shell::Reply;

class UpdateResource final : public shell::Resource {
 public:
  explicit UpdateResource(Update update) : update(std::move(update)) {}
  // Const because several commands may use the same resource: for_download edits a copy, so one
  // download's headers never reach the next.
  const Update update;
};

class UpdatePackageResource final : public shell::Resource {
 public:
  explicit UpdatePackageResource(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) {}
  const std::vector<std::uint8_t> bytes;
};

// The page's view of a found update: its resource id beside what the manifest said.
struct UpdateReply {
  shell::ResourceId rid = 0;
  // The views own no text, so a reply must be encoded while the Update it was filled from is still
  // alive.
  std::string_view current_version;
  std::string_view version;
  std::optional<std::string_view> date;
  std::optional<std::string_view> body;
  json::RawJson raw_json;
};

constexpr auto describe_record(json::RecordTag<UpdateReply>) {
  using namespace qm::json;
  using R = UpdateReply;
  return record<R>("UpdateReply", Unknown::ignore, member("rid", &R::rid), member("currentVersion", &R::current_version),
                   member("version", &R::version), member("date", &R::date), member("body", &R::body),
                   member("rawJson", &R::raw_json));
}

std::string encode_update(shell::ResourceId rid, const Update& u) {
  return json::encode_json_text(UpdateReply{rid, u.current_version, u.version, u.date, u.body, {u.raw_json}});
}

// The messages of a download's progress channel: {"event": …, "data": …}; the finish carries no data.
struct DownloadStarted {
  std::optional<std::uint64_t> content_length;  // null when the server did not say
};
struct DownloadProgress {
  std::uint64_t chunk_length = 0;
};
struct DownloadFinished {};
using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;

constexpr auto describe_record(json::RecordTag<DownloadStarted>) {
  using namespace qm::json;
  return record<DownloadStarted>("Started", Unknown::ignore, member("contentLength", &DownloadStarted::content_length));
}
constexpr auto describe_record(json::RecordTag<DownloadProgress>) {
  using namespace qm::json;
  return record<DownloadProgress>("Progress", Unknown::ignore, member("chunkLength", &DownloadProgress::chunk_length));
}
constexpr auto describe_record(json::RecordTag<DownloadFinished>) { return json::unit_variant<DownloadFinished>(); }
// Both name lists follow the order of the alternatives in DownloadEvent; a reordering there must
// be repeated here.
constexpr auto describe_union(json::UnionTag<DownloadEvent>) {
  return json::adjacently_tagged<DownloadEvent>("DownloadEvent", "event", "data", {"Started", "Progress", "Finished"},
                                                {"Started", "Progress", "Finished"});
}

// Downloads the update with its progress on `channel`; the channel ends with the download, whatever its
// outcome. A page that is gone does not stop the download.
std::vector<std::uint8_t> download_with_progress(const Update& update, shell::Channel channel) {
  // Makes Started go out once, before the first other message. Chunks of 4096 and 1000 bytes with
  // a total of 5096 give Started 5096, Progress 4096, Progress 1000, Finished.
  bool started = false;
  const auto send = [&channel](const DownloadEvent& message) {
    // Only CommandError is dropped; an exception of another type still leaves the lambda.
    try {
      channel.send(shell::ok_encoded(message));
    } catch (const CommandError&) {
    }
  };
  const auto start = [&](std::optional<std::uint64_t> total) {
    if (started) return;
    started = true;
    send(DownloadStarted{total});
  };
  try {
    auto bytes = update.download(
        [&](std::size_t length, std::optional<std::uint64_t> total) {
          start(total);
          send(DownloadProgress{length});
        },
        [&] {
          // Without a single chunk nothing has sent Started yet, so it goes out here with a null
          // length and the page still sees it before Finished.
          start(std::nullopt);
          send(DownloadFinished{});
        });
    channel.end();
    return bytes;
  } catch (...) {
    // The channel is ended before the rethrow, and the exception keeps its type, which facility
    // needs to recognise an UpdateError.
    channel.end();
    throw;
  }
}

// The page's "headers": a list of [name, value] pairs (the page script turns a Headers object or a record
// into one); null or absent: none. A header that could smuggle more into the request is refused.
HttpHeaders headers_arg(const json::CommandArgs& args, std::string_view cmd) {
  const auto value = args.optional<nlohmann::json>("headers");
  HttpHeaders out;
  if (!value || value->is_null()) return out;
  if (!value->is_array()) throw json::InvalidArgs("headers", cmd, "expected a list of [name, value] pairs");
  for (const auto& pair : *value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      throw json::InvalidArgs("headers", cmd, "expected a list of [name, value] pairs");
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  // Runs after the whole list has been read, so a malformed pair anywhere is reported before a
  // refused header.
  for (const auto& [name, v] : out) {
    if (auto refusal = header_refusal(name, v)) throw shell::TextRejection(*refusal);
  }
  return out;
}

std::optional<std::chrono::milliseconds> timeout_arg(const json::CommandArgs& args) {
  const auto ms = args.optional<std::uint64_t>("timeout");
  if (!ms) return std::nullopt;
  // The cap keeps the unsigned number within the signed count of milliseconds: 3000000000 becomes
  // 2147483647, about 24.8 days, while 0 stays 0.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(*ms, INT32_MAX)));
}

// The update as a download of the page asks for it: the check's request options, with the download's own
// headers added (replacing those of the same name) and its own timeout in place of the check's.
Update for_download(const Update& update, const json::CommandArgs& args, std::string_view cmd) {
  Update out = update;
  for (auto& [name, value] : headers_arg(args, cmd)) {
    // Names compare without regard to ASCII case, so "accept" replaces the check's "Accept". The
    // list's own duplicates meet the same rule: of "X-A" and a later "x-a" only the later stays.
    // The erase must come before the push, which moves the name away.
    std::erase_if(out.request.headers, [&](const auto& h) { return ascii_lower(h.first) == ascii_lower(name); });
    out.request.headers.emplace_back(std::move(name), std::move(value));
  }
  // An absent or null timeout leaves the one the check was made with.
  if (auto timeout = timeout_arg(args)) out.request.timeout = timeout;
  return out;
}

// Runs a command's work and turns an UpdateError into its text; exceptions of other types pass
// through.
template <class F>
Reply facility(F&& f) {
  try {
    return f();
  } catch (const UpdateError& e) {
    throw shell::TextRejection(e.what());
  }
}

}  // namespace

std::vector<shell::PluginCommand> updater_plugin_commands(std::function<UpdaterSettings()> settings) {
  std::vector<shell::PluginCommand> out;
  out.push_back(shell::task_plugin_command("check", [settings](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    UpdaterSettings s = settings();
    if (auto target = args.optional<std::string>("target")) s.options.target = *target;
    // Unlike the target, which replaces the settings' value only when given, this option and the
    // headers, timeout and proxy below are overwritten even when the page leaves them out.
    s.options.allow_downgrades = args.optional<bool>("allowDowngrades").value_or(false);
    s.options.request.headers = headers_arg(args, request.cmd);
    s.options.request.timeout = timeout_arg(args);
    s.options.request.proxy = args.optional<std::string>("proxy");
    return facility([&]() -> Reply {
      auto update = UpdaterBuilder(s.config, s.options).build().check();
      if (!update) return shell::ok_null();
      auto resource = std::make_shared<UpdateResource>(std::move(*update));
      const shell::ResourceId rid = app.resources().add(resource);
      // Encodes from the resource, since the update was moved into it; the local pointer keeps the
      // text alive for the views.
      return OkJson{encode_update(rid, resource->update)};
    });
  }));
  out.push_back(shell::task_plugin_command("download", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    shell::Channel channel = shell::decode_channel(app, request, "onEvent");
    auto update = app.resources().get<UpdateResource>(args.required<shell::ResourceId>("rid"));
    const Update download = for_download(update->update, args, request.cmd);
    return facility([&]() -> Reply {
      auto bytes = download_with_progress(download, std::move(channel));
      // The id's decimal digits are already a valid JSON number, so they need no encoder.
      return OkJson{std::to_string(app.resources().add(std::make_shared<UpdatePackageResource>(std::move(bytes))))};
    });
  }));
  out.push_back(shell::task_plugin_command("install", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    auto update = app.resources().get<UpdateResource>(args.required<shell::ResourceId>("updateRid"));
    auto package = app.resources().get<UpdatePackageResource>(args.required<shell::ResourceId>("bytesRid"));
    return facility([&]() -> Reply {
      update->update.install(package->bytes);
      return shell::ok_null();
    });
  }));
  out.push_back(shell::task_plugin_command("download_and_install", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    shell::Channel channel = shell::decode_channel(app, request, "onEvent");
    auto update = app.resources().get<UpdateResource>(args.required<shell::ResourceId>("rid"));
    const Update download = for_download(update->update, args, request.cmd);
    return facility([&]() -> Reply {
      // The download is evaluated first, so the channel has ended before the installer starts:
      // Finished reports the transfer, and only the command's reply reports the installation.
      download.install(download_with_progress(download, std::move(channel)));
      return shell::ok_null();
    });
  }));
  return out;
}

}  // namespace qm::desktop
