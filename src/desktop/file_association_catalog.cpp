/*
 * Turns the embedded configuration into catalog rows and checks the identity that registry keys
 * and commands are built from. The two report failure differently: a malformed catalog throws
 * std::logic_error, while a bad identity throws a CommandError. The identity checks must come
 * before planning, because the planner pastes these strings into key paths and command lines
 * without escaping them.
 */
#include "desktop/file_association_catalog.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "context/app_config.h"
#include "core/ascii.h"
#include "core/command_error.h"
#include "core/utf8.h"

namespace qm::desktop {
namespace {

// Being no CommandError, this passes the handlers in the apply code instead of being reported as a
// settings failure.
[[noreturn]] void build_defect(std::string_view what) {
  throw std::logic_error(fmt::format("the embedded configuration has no valid {}", what));
}

std::string text_member(const nlohmann::json& element, const char* key, std::string_view what) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) build_defect(what);
  return it->get<std::string>();
}

}  // namespace

std::vector<FileAssociationEntry> parse_association_catalog(const nlohmann::json& elements) {
  if (!elements.is_array()) build_defect("book associations");
  std::vector<FileAssociationEntry> rows;
  rows.reserve(elements.size());
  for (const auto& element : elements) {
    if (!element.is_object()) build_defect("book associations");
    FileAssociationEntry row;
    auto ext = element.find("ext");
    if (ext == element.end() || !ext->is_array()) build_defect("extensions");
    // An empty array is accepted; such a row has no extensions but its legacy class is still
    // examined.
    for (const auto& e : *ext) {
      if (!e.is_string()) build_defect("extension");
      row.extensions.push_back(e.get<std::string>());
    }
    row.legacy_class = text_member(element, "name", "legacy class");
    row.mime_type = text_member(element, "mimeType", "MIME type");
    row.description = text_member(element, "description", "description");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<FileAssociationEntry> load_association_catalog() {
  // Without exceptions, malformed text yields a discarded value, so it ends in the same defect
  // error as a wrong structure.
  const auto doc = nlohmann::json::parse(context::app_config_document(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) build_defect("book associations");
  auto bundle = doc.find("bundle");
  if (bundle == doc.end() || !bundle->is_object()) build_defect("book associations");
  auto rows = bundle->find("fileAssociations");
  if (rows == bundle->end()) build_defect("book associations");
  return parse_association_catalog(*rows);
}

AssociationIdentity validate_file_association(std::string_view identifier, std::string_view product_name,
                                              std::string_view executable_path) {
  bool valid = !identifier.empty() && !product_name.empty() && !executable_path.empty();
  for (char c : identifier) {
    // The identifier becomes part of a key name, where a backslash would start a subkey.
    const bool ok = is_ascii_alnum(c) || c == '.' || c == '-';
    valid = valid && ok;
  }
  // Decoding below relies on well-formed UTF-8, so this check must stay ahead of it.
  if (valid && !is_valid_utf8(product_name)) valid = false;
  for (std::size_t pos = 0; valid && pos < product_name.size();) {
    // The loop header has no increment; the decoder moves pos past each character.
    const char32_t cp = decode_utf8_at(product_name, pos);
    // Rejects U+0000 to U+001F and U+007F to U+009F; U+0085 fails, while U+00A0 passes.
    if (cp < 32 || (cp >= 127 && cp <= 159)) valid = false;
  }
  for (char c : executable_path) {
    // The path is later placed between double quotes, and one inside it would end the quoted part
    // early.
    if (c == '\0' || c == '\n' || c == '\r' || c == '"') valid = false;
  }
  if (!valid) throw CommandError::settings_unavailable("Invalid file association identity or executable");
  return AssociationIdentity{std::string(identifier), std::string(product_name), std::string(executable_path)};
}

std::string association_prog_id(const AssociationIdentity& identity) { return identity.identifier + ".Book"; }

}  // namespace qm::desktop
