/*
 * Peels the URL from the front, scheme, header, then payload, giving up at the first part that
 * does not match, and lets the decoded bytes decide the type before the header does.
 */
#include "covers/image_data_url.h"

#include "core/base64.h"
#include "core/utf8.h"
#include "covers/image_sniff.h"

namespace qm::covers {

namespace {

constexpr std::string_view kScheme = "data:";
constexpr std::string_view kBase64Marker = ";base64";

}  // namespace

std::optional<CoverImage> decode_image_data_url(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, comma);
  if (!header.ends_with(kBase64Marker)) return std::nullopt;
  // White space around the payload is tolerated; inside it the decoder refuses it.
  const std::string_view payload = trim_unicode_white_space(rest.substr(comma + 1));
  std::optional<std::vector<std::uint8_t>> bytes = base64_decode(payload);
  if (!bytes || bytes->empty()) return std::nullopt;
  const std::optional<std::string_view> sniffed = sniff_image_mime(*bytes);
  // The suffix check above keeps this subtraction from wrapping: "image/png;base64" has 16
  // characters, less 7 leaves "image/png", while a bare ";base64" leaves an empty type.
  std::string mime(sniffed ? *sniffed : header.substr(0, header.size() - kBase64Marker.size()));
  return CoverImage{*std::move(bytes), std::move(mime)};
}

}  // namespace qm::covers
