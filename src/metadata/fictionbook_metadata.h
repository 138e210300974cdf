// The FictionBook 2 metadata reader, for plain files and for zip archives that hold one: reads the whole
// document under a size limit, decodes it as UTF-8 or windows-1251 by what its first bytes declare, and
// pulls the title and the authors' names from the title information and the cover from the embedded
// Base64 binaries. Reading stops as soon as the cover is decoded, so nothing after that point (later
// binaries, malformed markup) is looked at. Plain blocking functions that keep nothing after they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/xml_pull_reader.h"
#include "metadata/book_metadata.h"

namespace qm::metadata {

inline constexpr std::uint64_t kFictionBookSizeLimit = 100'663'296;  // the file, or the zipped entry
inline constexpr std::size_t kFictionBookEncodingWindow = 256;       // bytes searched for the encoding
inline constexpr std::size_t kFictionBookBinaryLimit = 20'971'520;   // decoded size of a cover binary

// The reader for the format word "fb2", plain or zipped.
MetadataResult read_fictionbook_metadata(const std::filesystem::path& path);

// The metadata of a document already read: decoding by the declared encoding, then the event walk.
MetadataResult fictionbook_metadata_from_bytes(std::string bytes);

// The raw value of the first attribute whose local name is `wanted`, skipping attributes the XML reader
// cannot parse; no entity resolution.
std::optional<std::string> fictionbook_attribute(const xml::Event& tag, std::string_view wanted);

// The binary's id, without its leading "#" characters, equals the cover id.
bool binary_id_matches(std::string_view id, std::string_view cover_id);

}  // namespace qm::metadata
