#include "json/kv_entries.h"

namespace qm::json {

KvEntries kv_entries_from_arg(const CommandArgs& args) { return args.required<KvEntries>("entries"); }

}  // namespace qm::json
