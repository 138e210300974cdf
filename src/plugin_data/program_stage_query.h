// The storage requests of a plugin program staged for a restore review. Such a program gets a private
// database of its own (the full schema, holding only its plugin's key-value rows and documents), and each
// of its storage operations arrives as one `ProgramStageQuery`: key-value get, set and remove; document
// get, put, delete, list, page and guarded batch; and a snapshot of all the plugin's data stamped with a
// schema version. The plugin id always comes from the stage, never from the request, so a program cannot
// reach another plugin's rows; a key K stands for the `app_kv` key "quire-mark-plugin.<id>.K", used as
// given (neither checked nor bounded).
//
// run_program_stage_query runs on the staged connection, which belongs to its stage alone (the live `Db`
// lock is not involved); its caller runs one query at a time per stage. The single-statement writes take
// effect at once; "docsApply" commits its batch or leaves nothing. Failures are thrown as CommandError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sqlite.h"
#include "json/record.h"
#include "plugin_data/plugin_document_pages.h"
#include "plugin_data/plugin_document_records.h"

namespace qm::plugin_data {

struct StageKvGet {
  std::string key;
  friend bool operator==(const StageKvGet&, const StageKvGet&) = default;
};
struct StageKvSet {
  std::string key;
  std::string json;  // a JSON text carried as a string; checked on execution, stored in its compact form
  friend bool operator==(const StageKvSet&, const StageKvSet&) = default;
};
struct StageKvRemove {
  std::string key;
  friend bool operator==(const StageKvRemove&, const StageKvRemove&) = default;
};
struct StageDocsGet {
  std::string collection;
  std::string id;
  friend bool operator==(const StageDocsGet&, const StageDocsGet&) = default;
};
struct StageDocsPut {
  std::string collection;
  std::string id;
  std::string json;  // neither parsed nor bounded
  std::optional<std::string> book_id;
  std::optional<std::string> anchor;
  friend bool operator==(const StageDocsPut&, const StageDocsPut&) = default;
};
struct StageDocsDelete {
  std::string collection;
  std::string id;
  friend bool operator==(const StageDocsDelete&, const StageDocsDelete&) = default;
};
struct StageDocsList {
  std::string collection;
  std::optional<std::string> book_id;
  std::optional<std::int64_t> limit;  // signed, unlike a page's: a negative one lists everything
  std::optional<bool> oldest_first;
  friend bool operator==(const StageDocsList&, const StageDocsList&) = default;
};
struct StageDocsPage {
  std::string collection;
  PluginDocumentPageQuery query;
  friend bool operator==(const StageDocsPage&, const StageDocsPage&) = default;
};
struct StageDocsApply {
  std::vector<PluginDocumentMutation> changes;
  friend bool operator==(const StageDocsApply&, const StageDocsApply&) = default;
};
struct StageSnapshot {
  std::uint64_t schema_version = 0;  // 1 to 2^53 - 1, checked on execution
  friend bool operator==(const StageSnapshot&, const StageSnapshot&) = default;
};

using ProgramStageQuery = std::variant<StageKvGet, StageKvSet, StageKvRemove, StageDocsGet, StageDocsPut,
                                       StageDocsDelete, StageDocsList, StageDocsPage, StageDocsApply, StageSnapshot>;

// Every variant refuses members it does not declare.
constexpr auto describe_record(json::RecordTag<StageKvGet>) {
  using namespace qm::json;
  return record<StageKvGet>("", Unknown::refuse, member("key", &StageKvGet::key));
}
constexpr auto describe_record(json::RecordTag<StageKvSet>) {
  using namespace qm::json;
  return record<StageKvSet>("", Unknown::refuse, member("key", &StageKvSet::key), member("json", &StageKvSet::json));
}
constexpr auto describe_record(json::RecordTag<StageKvRemove>) {
  using namespace qm::json;
  return record<StageKvRemove>("", Unknown::refuse, member("key", &StageKvRemove::key));
}
constexpr auto describe_record(json::RecordTag<StageDocsGet>) {
  using namespace qm::json;
  return record<StageDocsGet>("", Unknown::refuse, member("collection", &StageDocsGet::collection),
                              member("id", &StageDocsGet::id));
}
constexpr auto describe_record(json::RecordTag<StageDocsPut>) {
  using namespace qm::json;
  using Q = StageDocsPut;
  return record<Q>("", Unknown::refuse, member("collection", &Q::collection), member("id", &Q::id),
                   member("json", &Q::json), member("bookId", &Q::book_id), member("anchor", &Q::anchor));
}
constexpr auto describe_record(json::RecordTag<StageDocsDelete>) {
  using namespace qm::json;
  return record<StageDocsDelete>("", Unknown::refuse, member("collection", &StageDocsDelete::collection),
                                 member("id", &StageDocsDelete::id));
}
constexpr auto describe_record(json::RecordTag<StageDocsList>) {
  using namespace qm::json;
  using Q = StageDocsList;
  return record<Q>("", Unknown::refuse, member("collection", &Q::collection), member("bookId", &Q::book_id),
                   member("limit", &Q::limit), member("oldestFirst", &Q::oldest_first));
}
constexpr auto describe_record(json::RecordTag<StageDocsPage>) {
  using namespace qm::json;
  return record<StageDocsPage>("", Unknown::refuse, member("collection", &StageDocsPage::collection),
                               member("query", &StageDocsPage::query));
}
constexpr auto describe_record(json::RecordTag<StageDocsApply>) {
  using namespace qm::json;
  return record<StageDocsApply>("", Unknown::refuse, member("changes", &StageDocsApply::changes));
}
constexpr auto describe_record(json::RecordTag<StageSnapshot>) {
  using namespace qm::json;
  return record<StageSnapshot>("", Unknown::refuse, member("schemaVersion", &StageSnapshot::schema_version));
}
constexpr auto describe_union(json::UnionTag<ProgramStageQuery>) {
  return json::internally_tagged<ProgramStageQuery>(
      "ProgramStageQuery", "kind",
      {"get", "set", "remove", "docsGet", "docsPut", "docsDelete", "docsList", "docsPage", "docsApply", "snapshot"},
      {"Get", "Set", "Remove", "DocsGet", "DocsPut", "DocsDelete", "DocsList", "DocsPage", "DocsApply", "Snapshot"});
}

// The largest schema version a snapshot may be stamped with: 2^53 - 1, the largest integer the page's
// numbers hold exactly.
inline constexpr std::uint64_t kMaxStagedSchemaVersion = 9007199254740991;

// Runs the query on the staged program's connection for its plugin and answers compact JSON text:
//   get        the stored value_json as a JSON string (not parsed), or null;
//   set        "plugin/invalid-argument" with the strict reader's own text unless "json" is exactly one
//              JSON value (white space around it allowed), nothing written; else the upsert of its
//              compact form, null;
//   remove     the delete (a missing row is fine), null;
//   docsGet / docsPut / docsDelete / docsList / docsPage / docsApply
//              the document store's operations with all their checks, answering the document or null,
//              null, null, the list, the page and the batch result (a conflict is an answer);
//   snapshot   "backup/incomplete" "Invalid migrated schema version" outside 1..2^53-1, nothing read;
//              else the plugin's data snapshot with its schema set to the version's decimal text.
std::string run_program_stage_query(sql::Connection& conn, std::string_view plugin_id, ProgramStageQuery query);

}  // namespace qm::plugin_data
