/*
 * Passes one stored value through query, parse and callback in that order; nothing is caught here,
 * so a failure in an early step leaves the callback uncalled.
 */
#include "desktop/desktop_preferences.h"

#include <optional>
#include <string>

#include "settings/general_settings.h"
#include "settings/settings_queries.h"

namespace qm::desktop {

void load_desktop_preferences_at_startup(sql::Connection& conn,
                                         const FileAssociationStartupSync& sync_file_associations) {
  const std::optional<std::string> stored = settings::query_general_settings_json(conn);
  const settings::DesktopPreferences prefs = settings::parse_general_settings(stored);
  sync_file_associations(prefs.file_associations);
}

}  // namespace qm::desktop
