// Image arguments of the page's commands (menu and tray icons, the clipboard, the image plugin): null; a text,
// the path of an image file; a number, the resource id of an image the page holds; or the bytes of an
// encoded image as an array of numbers. Files and bytes are decoded with the App's image decoder. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/invoke.h"
#include "shell/plugins/image_resource.h"

namespace qm::shell {

class App;

// The image an argument names; null for a null argument. A value of another form throws json::InvalidArgs
// for `key`; a file that cannot be read, bytes that are no image and an invalid resource id throw their
// rejections (TextRejection or the mapped CommandError).
std::shared_ptr<const ImageResource> image_argument(App& app, const InvokeRequest& request, std::string_view key);
// The same for a value found elsewhere in the arguments (an icon inside an options object).
std::shared_ptr<const ImageResource> image_value(App& app, const nlohmann::json& value, std::string_view key,
                                                 std::string_view cmd);

// The process's image decoder: installed once by the program before the application starts (and by tests);
// read from any thread afterwards. Without one, encoded images are refused.
void install_image_decoder(ImageDecoder decoder);

// Reads the encoded image in `bytes`; throws TextRejection "the image could not be decoded" when it is not
// one, or "images cannot be decoded in this build" without a decoder.
std::shared_ptr<ImageResource> decode_image_bytes(App& app, std::span<const std::uint8_t> bytes);
// Reads and decodes the image file at `path`.
std::shared_ptr<ImageResource> decode_image_file(App& app, std::string_view path);

// Whether a JSON value is a whole number of 0 or more (a resource id, a byte), however it was written.
bool is_whole_number(const nlohmann::json& value);

// The bytes of an array of numbers 0–255; throws json::InvalidArgs for `key` otherwise.
std::vector<std::uint8_t> byte_array_argument(const nlohmann::json& value, std::string_view key, std::string_view cmd);

}  // namespace qm::shell
