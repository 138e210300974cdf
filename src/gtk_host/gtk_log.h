// The log target of the window host's records, whichever part of it writes them.
#pragma once

#include <string_view>

namespace qm::gtk_host {

inline constexpr std::string_view kGtkHostLogTarget = "quire_mark_desktop_lib::gtk_host";

}  // namespace qm::gtk_host
