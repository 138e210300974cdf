// The choice made for one credential when a backup is restored: keep the copy stored locally or as
// roaming in the backup, or the one stored locally or as roaming on this device. Travels as a JSON
// string; any other string is refused with the reader's undeclared-variant error listing the four.
// Plain value; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/record.h"

namespace qm::restore {

enum class CredentialChoice : std::uint8_t { source_local, source_roaming, target_local, target_roaming };

constexpr auto describe_enum(json::EnumTag<CredentialChoice>) {
  return json::enum_names<CredentialChoice>({"sourceLocal", "sourceRoaming", "targetLocal", "targetRoaming"});
}

}  // namespace qm::restore