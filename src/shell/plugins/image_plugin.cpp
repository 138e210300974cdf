/*
 * Builds the commands through which a page creates images and reads them back. The creating
 * commands end in add_image, which puts the image in the App's resource table and answers its id;
 * rgba and size look that id up again. In new and from_bytes an argument that is no array goes
 * through image_argument, so a path or the id of an existing image works as well.
 */
#include "shell/plugins/image_plugin.h"

#include <fmt/format.h>

#include "json/command_args.h"
#include "json/encode_into.h"
#include "shell/app.h"
#include "shell/ok_encoded.h"
#include "shell/plugins/image_argument.h"

namespace qm::shell {
namespace {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

constexpr auto describe_record(json::RecordTag<ImageSize>) {
  using namespace qm::json;
  return record<ImageSize>("ImageSize", Unknown::ignore, member("width", &ImageSize::width),
                           member("height", &ImageSize::height));
}

// A decimal number is already valid JSON, so the id needs no encoder.
OkJson ok_rid(ResourceId rid) { return OkJson{std::to_string(rid)}; }

Reply add_image(App& app, std::shared_ptr<const ImageResource> image) {
  // The table holds images as mutable resources; the pixels themselves never change.
  return ok_rid(app.resources().add(std::const_pointer_cast<ImageResource>(std::move(image))));
}

}  // namespace

std::vector<PluginCommand> image_plugin_commands() {
  std::vector<PluginCommand> out;
  out.push_back(inline_plugin_command("new", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto width = args.required<std::uint32_t>("width");
    const auto height = args.required<std::uint32_t>("height");
    const nlohmann::json rgba = args.required<nlohmann::json>("rgba");
    std::vector<std::uint8_t> pixels;
    // An array here means raw pixels, whereas image_argument would take it for an encoded image
    // and decode it, so it has to be caught before that call.
    if (rgba.is_array()) {
      pixels = byte_array_argument(rgba, "rgba", request.cmd);
    } else {
      auto source = image_argument(app, request, "rgba");
      if (!source) throw json::InvalidArgs("rgba", request.cmd, "expected the pixels of the image");
      // A copy, as the source stays shared and its pixels are const.
      pixels = source->rgba;
    }
    const std::uint64_t expected = std::uint64_t{width} * height * 4;
    // Only the byte count is compared, not the source's shape: the 32 bytes of a 4×2 image are
    // also accepted as 2×4.
    if (pixels.size() != expected) {
      throw TextRejection(fmt::format("the image's pixels are {} bytes; {}×{} RGBA needs {}", pixels.size(), width,
                                      height, expected));
    }
    return add_image(app, std::make_shared<ImageResource>(std::move(pixels), width, height));
  }));
  out.push_back(task_plugin_command("from_bytes", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const nlohmann::json bytes = args.required<nlohmann::json>("bytes");
    if (bytes.is_array()) return add_image(app, decode_image_bytes(app, byte_array_argument(bytes, "bytes", request.cmd)));
    auto image = image_argument(app, request, "bytes");
    if (!image) throw json::InvalidArgs("bytes", request.cmd, "expected the bytes of an image");
    // Given an id, this adds the same ImageResource a second time: two ids, one set of pixels.
    return add_image(app, std::move(image));
  }));
  out.push_back(task_plugin_command("from_path", [](App& app, const InvokeRequest& request) -> Reply {
    const auto path = json::CommandArgs(request.cmd, request.body).required<std::string>("path");
    return add_image(app, decode_image_file(app, path));
  }));
  out.push_back(inline_plugin_command("rgba", [](App& app, const InvokeRequest& request) -> Reply {
    const auto rid = json::CommandArgs(request.cmd, request.body).required<std::uint64_t>("rid");
    const auto image = app.resources().get<ImageResource>(rid);
    std::string text;
    // Room for the longest text: three digits and a comma per byte, plus two brackets. One white
    // pixel, [255,255,255,255], takes 17 characters of the 18 reserved.
    text.reserve(image->rgba.size() * 4 + 2);
    const bool ascii = json::encode_json_text_into(text, image->rgba);
    return OkJson{std::move(text), ascii};
  }));
  out.push_back(inline_plugin_command("size", [](App& app, const InvokeRequest& request) -> Reply {
    const auto rid = json::CommandArgs(request.cmd, request.body).required<std::uint64_t>("rid");
    const auto image = app.resources().get<ImageResource>(rid);
    return ok_encoded(ImageSize{image->width, image->height});
  }));
  return out;
}

}  // namespace qm::shell
