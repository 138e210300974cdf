#include "desktop/updater_plugin.h"

#include <fmt/format.h>

#include "json/command_args.h"
#include "json/writer.h"
#include "shell/app.h"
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
  const Update update;
};

class UpdatePackageResource final : public shell::Resource {
 public:
  explicit UpdatePackageResource(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) {}
  const std::vector<std::uint8_t> bytes;
};

std::string encode_update(shell::ResourceId rid, const Update& u) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("rid");
  w.uint64(rid);
  w.key("currentVersion");
  w.string(u.current_version);
  w.key("version");
  w.string(u.version);
  w.key("date");
  u.date ? w.string(*u.date) : w.null();
  w.key("body");
  u.body ? w.string(*u.body) : w.null();
  w.key("rawJson");
  w.raw(u.raw_json);
  w.end_object();
  return out;
}

// Downloads the update with its progress on `channel`; the channel ends with the download, whatever its
// outcome. A page that is gone does not stop the download.
std::vector<std::uint8_t> download_with_progress(const Update& update, shell::Channel channel) {
  bool started = false;
  const auto send = [&channel](std::string message) {
    try {
      channel.send(OkJson{std::move(message)});
    } catch (const CommandError&) {
    }
  };
  const auto start = [&](std::optional<std::uint64_t> total) {
    if (started) return;
    started = true;
    send(total ? fmt::format("{{\"event\":\"Started\",\"data\":{{\"contentLength\":{}}}}}", *total)
               : std::string("{\"event\":\"Started\",\"data\":{\"contentLength\":null}}"));
  };
  try {
    auto bytes = update.download(
        [&](std::size_t length, std::optional<std::uint64_t> total) {
          start(total);
          send(fmt::format("{{\"event\":\"Progress\",\"data\":{{\"chunkLength\":{}}}}}", length));
        },
        [&] {
          start(std::nullopt);
          send("{\"event\":\"Finished\"}");
        });
    channel.end();
    return bytes;
  } catch (...) {
    channel.end();
    throw;
  }
}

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
    args.optional<bool>("allowDowngrades");
    args.optional<nlohmann::json>("headers");
    return facility([&]() -> Reply {
      auto update = UpdaterBuilder(s.config, s.options).build().check();
      if (!update) return shell::ok_null();
      auto resource = std::make_shared<UpdateResource>(std::move(*update));
      const shell::ResourceId rid = app.resources().add(resource);
      return OkJson{encode_update(rid, resource->update)};
    });
  }));
  out.push_back(shell::task_plugin_command("download", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    shell::Channel channel = shell::decode_channel(app, request, "onEvent");
    auto update = app.resources().get<UpdateResource>(args.required<shell::ResourceId>("rid"));
    return facility([&]() -> Reply {
      auto bytes = download_with_progress(update->update, std::move(channel));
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
    return facility([&]() -> Reply {
      update->update.install(download_with_progress(update->update, std::move(channel)));
      return shell::ok_null();
    });
  }));
  return out;
}

}  // namespace qm::desktop
