#include "shell/plugins/clipboard_plugin.h"

#include "json/command_args.h"
#include "shell/app.h"
#include "shell/plugins/image_argument.h"

namespace qm::shell {

std::vector<PluginCommand> clipboard_plugin_commands() {
  std::vector<PluginCommand> out;
  out.push_back(task_plugin_command("write_image", [](App& app, const InvokeRequest& request) -> Reply {
    auto image = image_argument(app, request, "image");
    if (!image) throw json::InvalidArgs("image", request.cmd, "expected an image");
    if (auto failure = app.host().clipboard().write_image(image->width, image->height, image->rgba)) {
      throw TextRejection(*failure);
    }
    return ok_null();
  }));
  return out;
}

}  // namespace qm::shell
