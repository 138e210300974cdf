// The records with which the page steers the program half of a restore and its apply (`Side` is the
// review's): a reference to one program tree, the program and data choice for one plugin, the book access
// granted to a staged plugin program (`PluginBookAccess`, internally tagged by "mode"), the staged result
// of one staged program, the request that stages one program, and the request that applies the reviewed
// restore. All decode strictly (members they do not declare are refused; unit variants of the book grant
// skip them), from the object form or the array form in declaration order. Plain values; safe from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "json/record.h"
#include "plugin_data/plugin_data_snapshot.h"
#include "restore/base/credential_choice.h"
#include "restore/base/side.h"

namespace qm::restore {

// One program tree: its side, its root ("plugins/<id>" or "bundled-plugins/<id>") and its tree digest.
struct ProgramRef {
  Side side = Side::source;
  std::string root;
  std::string sha256;
  friend bool operator==(const ProgramRef&, const ProgramRef&) = default;
};
constexpr auto describe_record(json::RecordTag<ProgramRef>) {
  using namespace qm::json;
  return record<ProgramRef>("ProgramRef", Unknown::refuse, member("side", &ProgramRef::side),
                            member("root", &ProgramRef::root), member("sha256", &ProgramRef::sha256));
}

// The decision for one plugin: the program to keep (none keeps its data alone) and whose data to keep.
struct ProgramChoice {
  std::optional<ProgramRef> program;
  Side data = Side::source;
  friend bool operator==(const ProgramChoice&, const ProgramChoice&) = default;
};
constexpr auto describe_record(json::RecordTag<ProgramChoice>) {
  using namespace qm::json;
  return record<ProgramChoice>("ProgramChoice", Unknown::refuse, member("program", &ProgramChoice::program),
                               member("data", &ProgramChoice::data));
}

using ProgramChoices = std::map<std::string, ProgramChoice>;

// The book access of a staged plugin program: every book, the book open at the time, or one book.
struct PluginBookAccessAll {
  friend bool operator==(const PluginBookAccessAll&, const PluginBookAccessAll&) = default;
};
struct PluginBookAccessCurrent {
  friend bool operator==(const PluginBookAccessCurrent&, const PluginBookAccessCurrent&) = default;
};
struct PluginBookAccessBook {
  std::string book_id;
  friend bool operator==(const PluginBookAccessBook&, const PluginBookAccessBook&) = default;
};
using PluginBookAccess = std::variant<PluginBookAccessAll, PluginBookAccessCurrent, PluginBookAccessBook>;

constexpr auto describe_record(json::RecordTag<PluginBookAccessAll>) { return json::unit_variant<PluginBookAccessAll>(); }
constexpr auto describe_record(json::RecordTag<PluginBookAccessCurrent>) {
  return json::unit_variant<PluginBookAccessCurrent>();
}
constexpr auto describe_record(json::RecordTag<PluginBookAccessBook>) {
  using namespace qm::json;
  return record<PluginBookAccessBook>("", Unknown::refuse, member("bookId", &PluginBookAccessBook::book_id));
}
constexpr auto describe_union(json::UnionTag<PluginBookAccess>) {
  return json::internally_tagged<PluginBookAccess>("PluginBookAccess", "mode", {"all", "current", "book"},
                                                   {"All", "Current", "Book"});
}

// What staging one program produced on the page: the bytes it ran, the reader's consent and book grant,
// and the data migration it reported.
struct ProgramResult {
  ProgramRef program;
  bool consented = false;
  std::optional<PluginBookAccess> book_access;
  bool has_migration = false;
  std::optional<plugin_data::PluginDataSnapshot> migrated;
  friend bool operator==(const ProgramResult&, const ProgramResult&) = default;
};
constexpr auto describe_record(json::RecordTag<ProgramResult>) {
  using namespace qm::json;
  return record<ProgramResult>("ProgramResult", Unknown::refuse, member("program", &ProgramResult::program),
                               member("consented", &ProgramResult::consented),
                               member_default("bookAccess", &ProgramResult::book_access),
                               member("hasMigration", &ProgramResult::has_migration),
                               member("migrated", &ProgramResult::migrated));
}

using ProgramResults = std::map<std::string, ProgramResult>;

// The argument "request" of "backup_import_stage_program": the plugin to stage, the choice for every
// reviewed plugin, and the reader's consent to load a program that comes from the backup.
struct ProgramStageRequest {
  std::string id;
  ProgramChoices choices;
  bool consented = false;
  friend bool operator==(const ProgramStageRequest&, const ProgramStageRequest&) = default;
};
constexpr auto describe_record(json::RecordTag<ProgramStageRequest>) {
  using namespace qm::json;
  return record<ProgramStageRequest>("ProgramStageRequest", Unknown::refuse, member("id", &ProgramStageRequest::id),
                                     member("choices", &ProgramStageRequest::choices),
                                     member("consented", &ProgramStageRequest::consented));
}

// The argument "request" of "backup_import_apply": the row choices' revision the reader reviewed, the
// side of every differing blob file (by member path), the program choice and staged result of every
// plugin, and the choice for every credential. The maps are ordered by key.
struct RestoreRequest {
  std::string row_revision;
  std::map<std::string, Side> files;
  ProgramChoices programs;
  ProgramResults program_results;
  std::map<std::string, CredentialChoice> credentials;
  friend bool operator==(const RestoreRequest&, const RestoreRequest&) = default;
};
constexpr auto describe_record(json::RecordTag<RestoreRequest>) {
  using namespace qm::json;
  return record<RestoreRequest>("RestoreRequest", Unknown::refuse, member("rowRevision", &RestoreRequest::row_revision),
                                member("files", &RestoreRequest::files), member("programs", &RestoreRequest::programs),
                                member("programResults", &RestoreRequest::program_results),
                                member("credentials", &RestoreRequest::credentials));
}

}  // namespace qm::restore
