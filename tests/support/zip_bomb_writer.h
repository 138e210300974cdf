// An archive bomb for the tests of the bounds on archives: a small zip whose one big entry honestly
// declares and inflates to gigabytes of zero bytes. Written by hand with zlib (libzip would have to
// compress every byte), so making one costs no more than compressing one MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/zip_writer.h"

namespace qm::testing_support {

// Writes an archive of the `members` (stored) followed by the entry `bomb_name` whose content is
// `inflated_mib` MiB of zero bytes, honestly declared and deflated: a few KB per GiB on disk. The deflate
// stream is made of one flushed piece repeated, so writing it costs no more than compressing one MiB.
void write_zip_bomb(const std::filesystem::path& path, const std::vector<ZipMember>& members,
                    const std::string& bomb_name, std::uint32_t inflated_mib);

}  // namespace qm::testing_support
