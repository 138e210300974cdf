// The host side of the page's image namespace, core plugin "image": images are resources (ImageResource).
//   new {"rgba", "width", "height"}   an image of raw RGBA pixels (an array of width × height × 4 bytes, or
//                                     an image argument whose pixels are taken); answers its resource id;
//   from_bytes {"bytes"}              an encoded image (PNG, JPEG, WebP, GIF, BMP: an image argument);
//   from_path {"path"}                an image file;
//   rgba {"rid"}                      the pixels, an array of numbers;
//   size {"rid"}                      {"width", "height"}.
// new, rgba and size run inline; from_bytes and from_path decode on the task runtime.
#pragma once

#include <vector>

#include "shell/plugin_command.h"

namespace qm::shell {

std::vector<PluginCommand> image_plugin_commands();

}  // namespace qm::shell
