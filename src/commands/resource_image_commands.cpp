/*
 * Decodes a sealed resource as an image and delivers it either as preview bytes in the reply or as
 * pixels on the clipboard.
 */
#include "commands/resource_image_commands.h"

#include "commands/command_call.h"
#include "commands/resource_commands.h"
#include "core/log.h"
#include "resources/resource_images.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply resource_image_preview(commands::CommandCall& call) {
  const std::string id = call.args().required<std::string>("id");
  shell::App& app = call.app;
  return shell::OkBytes{call.blocking([&] { return resources::preview_resource_image(take_resource_for_import(app, id)); })};
}

shell::Reply resource_copy_image(commands::CommandCall& call) {
  const std::string id = call.args().required<std::string>("id");
  shell::App& app = call.app;
  const resources::ImageCopyResult result = call.blocking([&] {
    const covers::RgbaImage image = resources::decode_resource_image(take_resource_for_import(app, id));
    // write_image reports failure by returning a text; an empty optional means success. The text
    // goes to the log only, while the caller gets the fixed message.
    if (std::optional<std::string> failure = app.host().clipboard().write_image(image.width, image.height, image.pixels)) {
      log::warn(resources::kResourceImagesTarget, "Image clipboard write failed: {}", *failure);
      throw CommandError::ui_unavailable("Image clipboard is unavailable");
    }
    // Reached only after a successful write, so the flag is true in every result; a 640 by 480
    // image answers true, 640, 480.
    return resources::ImageCopyResult{true, image.width, image.height};
  });
  return shell::ok_encoded(result);
}

}  // namespace qm::commands
