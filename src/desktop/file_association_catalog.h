// The file-association catalog and the identity under which the application registers itself for it.
// The catalog is the "bundle" → "fileAssociations" array of the configuration document embedded in the
// program; it is parsed afresh on every call (a planning pass reads it twice). Everything here is a pure
// function of its inputs and safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::desktop {

// One catalog row. The planner uses the extensions and the legacy class; the MIME type and the
// description complete the row.
struct FileAssociationEntry {
  std::vector<std::string> extensions;  // without the leading dot, in catalog order
  std::string legacy_class;             // the per-format class an earlier installer registered
  std::string mime_type;
  std::string description;
  friend bool operator==(const FileAssociationEntry&, const FileAssociationEntry&) = default;
};

// The rows of the embedded configuration, in its order. A configuration without the array, or with an
// element whose member is missing or of the wrong type, is a defect of the build: throws
// std::logic_error naming what is missing ("book associations", "extensions", "extension",
// "legacy class", "MIME type", "description"), which stops the program.
std::vector<FileAssociationEntry> load_association_catalog();
// The same conversion for the JSON elements of a catalog array.
std::vector<FileAssociationEntry> parse_association_catalog(const nlohmann::json& elements);

// The validated identity of the running application.
struct AssociationIdentity {
  std::string identifier;       // the configuration's identifier, "com.quiremark.app"
  std::string product_name;     // the configuration's product name, "Quiremark" when it has none
  std::string executable_path;  // full path of the running executable
};

inline constexpr std::string_view kDefaultProductName = "Quiremark";
// The value under the ProgID key whose data names the application that owns the key.
inline constexpr std::string_view kOwnerMarkerName = "QuiremarkOwner";

// Identifier of ASCII letters, digits, "." and "-"; product name without control characters; executable
// path without NUL, line breaks or double quotation marks; all non-empty. Otherwise throws
// "settings/unavailable" "Invalid file association identity or executable".
AssociationIdentity validate_file_association(std::string_view identifier, std::string_view product_name,
                                              std::string_view executable_path);

// The one ProgID of all formats: the identifier followed by ".Book".
std::string association_prog_id(const AssociationIdentity& identity);

}  // namespace qm::desktop
