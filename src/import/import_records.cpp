#include "import/import_records.h"

#include "json/encode.h"

namespace qm::import {

std::string encode_staged_import_json(const StageImportResult& result) { return json::encode_json_text(result); }

std::string_view staged_cover_log_name(StagedCoverState cover) {
  switch (cover) {
    case StagedCoverState::ready: return "Ready";
    case StagedCoverState::none: return "None";
    case StagedCoverState::deferred: break;
  }
  return "Deferred";
}

}  // namespace qm::import
