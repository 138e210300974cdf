/*
 * Checks an archive member path in stages, and the first stage that fails picks the message: the
 * whole text, its control characters, each component, then the namespace. The order matters, as
 * decoding relies on the text having been found valid UTF-8.
 */
#include "core/member_path_rule.h"

#include <array>
#include <string>

#include "core/utf8.h"

namespace qm {
namespace {

// Takes code points, not bytes: "É" is the bytes C3 89, and a bytewise test would mistake its
// second byte for a control character.
bool is_member_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Device names that Windows resolves in every folder, whatever follows the first dot.
bool is_reserved_stem(std::string_view component) {
  // Cut at the first dot, so "con.tar.gz" is tested as "CON".
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 7> kDevices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (std::string_view d : kDevices) {
    if (stem == d) return true;
  }
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view rest = std::string_view(stem).substr(3);
  // "COM1" leaves "1" and is reserved; "COM0" and "COM10" are not.
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  // Windows counts the superscript digits one, two and three as port numbers too.
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

bool is_portable_component(std::string_view component, bool becomes_file) {
  if (component.empty() || component == "." || component == "..") return false;
  if (becomes_file && component.size() > kMaxArchiveMemberComponentBytes) return false;
  if (component.find_first_of("\"*:<>?|") != std::string_view::npos) return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  return !is_reserved_stem(component);
}

}  // namespace

std::optional<std::string_view> archive_member_path_fault(std::string_view path, bool becomes_file) {
  constexpr std::string_view kInvalid = "invalid archive member path";
  if (path.empty() || path.size() > kMaxArchiveMemberPathBytes || path.find('\\') != std::string_view::npos ||
      !is_valid_utf8(path)) {
    return kInvalid;
  }
  // The decoder moves `pos` past each character, which is why the loop header has no step.
  for (std::size_t pos = 0; pos < path.size();) {
    if (is_member_control(decode_utf8_at(path, pos))) return kInvalid;
  }
  // A leading, doubled or trailing slash produces an empty component, so "blobs/" is refused here.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!is_portable_component(component, becomes_file)) return "non-portable archive member path";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Prefixes are enough because ".." components were refused above: "blobs/../x" never gets this
  // far.
  if (path != "secret.key" && path != "database.sqlite" && !path.starts_with("blobs/") && !path.starts_with("plugins/") &&
      !path.starts_with("bundled-plugins/")) {
    return "unexpected archive member namespace";
  }
  return std::nullopt;
}

}  // namespace qm
