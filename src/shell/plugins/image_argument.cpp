/*
 * Turns one JSON argument into an image or a byte vector. image_argument picks the value out of a
 * request and hands it to image_value, which chooses by JSON type between null, a file path, a
 * resource id and an array of bytes. Paths and arrays end in decode_image_bytes, which runs the
 * decoder kept in a process-wide slot under decoder_mu; install_image_decoder has to fill that
 * slot before the first decode.
 */
#include "shell/plugins/image_argument.h"

#include <mutex>

#include <fmt/format.h>

#include "core/files.h"
#include "json/command_args.h"
#include "shell/app.h"

namespace qm::shell {

// Fractions fail even when whole in value: 3.0 is stored as a float and refused, while 3 passes
// whether stored signed or unsigned.
bool is_whole_number(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::vector<std::uint8_t> byte_array_argument(const nlohmann::json& value, std::string_view key, std::string_view cmd) {
  if (!value.is_array()) throw json::InvalidArgs(key, cmd, "expected an array of bytes");
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    // The type test comes first because get would quietly turn 1.5 into 1. 255 passes, 256 and -1
    // throw.
    if (!is_whole_number(v) || v.get<std::uint64_t>() > 255) {
      throw json::InvalidArgs(key, cmd, "expected an array of bytes (numbers 0 to 255)");
    }
    out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
  }
  return out;
}

namespace {

std::mutex decoder_mu;
ImageDecoder& installed_decoder() {
  static ImageDecoder* decoder = new ImageDecoder;  // never destroyed: pool threads use it until the process ends
  return *decoder;
}

}  // namespace

void install_image_decoder(ImageDecoder decoder) {
  std::lock_guard lock(decoder_mu);
  installed_decoder() = std::move(decoder);
}

std::shared_ptr<ImageResource> decode_image_bytes(App&, std::span<const std::uint8_t> bytes) {
  ImageDecoder decode;
  {
    // Copied under the lock and called outside it, so a slow decode holds up neither other decodes
    // nor an install.
    std::lock_guard lock(decoder_mu);
    decode = installed_decoder();
  }
  if (!decode) throw TextRejection("images cannot be decoded in this build");
  auto image = decode(bytes);
  if (!image) throw TextRejection("the image could not be decoded");
  return image;
}

std::shared_ptr<ImageResource> decode_image_file(App& app, std::string_view path) {
  // Often on the main thread: a FIFO or a device named as an image would hold it.
  const std::string bytes = read_regular_file(std::filesystem::path(path));
  return decode_image_bytes(
      app, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::shared_ptr<const ImageResource> image_argument(App& app, const InvokeRequest& request, std::string_view key) {
  const json::CommandArgs args(request.cmd, request.body);
  // A missing key becomes JSON null here, and so a null image.
  return image_value(app, args.optional<nlohmann::json>(key).value_or(nullptr), key, request.cmd);
}

std::shared_ptr<const ImageResource> image_value(App& app, const nlohmann::json& value, std::string_view key,
                                                 std::string_view cmd) {
  if (value.is_null()) return nullptr;
  if (value.is_string()) return decode_image_file(app, value.get<std::string>());
  if (is_whole_number(value)) return app.resources().get<ImageResource>(value.get<std::uint64_t>());
  if (value.is_array()) {
    const auto bytes = byte_array_argument(value, key, cmd);
    return decode_image_bytes(app, bytes);
  }
  throw json::InvalidArgs(key, cmd,
                          "expected null, an image path, an image resource id or the bytes of an image");
}

}  // namespace qm::shell
