// The records of the plugin document store as they leave it and as changes reach it: `PluginDocument`
// and `PluginDocumentSnapshotRow` (a stored document, with "json" carried as a JSON string holding the
// document text), `PluginDocumentMutation` (one guarded change whose operation, tagged "kind", shares the
// mutation's own object), `PluginDocumentReceipt` and the batch result `PluginDocumentCommitResult`.
//
// The mutation's wire form cannot be stated by a record description (the operation's members are merged
// into the mutation's object), so it is decoded and written by hand here, over the same sources and with
// the same failure texts as described records. Its written form is hashed into atomic commit request
// hashes, so it must stay byte for byte: collection, id, expectedRevision, kind, then for a put json,
// bookId, anchor. Plain values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/content.h"
#include "json/decode.h"
#include "json/record.h"

namespace qm::plugin_data {

// One stored document as read, listed and paged.
struct PluginDocument {
  std::string id;
  std::string json;  // the stored text, never parsed here
  std::optional<std::string> book_id;
  std::optional<std::string> anchor;
  std::string updated_at;
  std::string revision;
  friend bool operator==(const PluginDocument&, const PluginDocument&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginDocument>) {
  using namespace qm::json;
  return record<PluginDocument>("PluginDocument", Unknown::ignore,
                                member("id", &PluginDocument::id),
                                member("json", &PluginDocument::json),
                                member("bookId", &PluginDocument::book_id),
                                member("anchor", &PluginDocument::anchor),
                                member("updatedAt", &PluginDocument::updated_at),
                                member("revision", &PluginDocument::revision));
}

// One document of a plugin snapshot; it carries no revision (a restore makes new ones).
struct PluginDocumentSnapshotRow {
  std::string collection;
  std::string id;
  std::string json;
  std::optional<std::string> book_id;
  std::optional<std::string> anchor;
  std::string updated_at;
  friend bool operator==(const PluginDocumentSnapshotRow&, const PluginDocumentSnapshotRow&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginDocumentSnapshotRow>) {
  using namespace qm::json;
  return record<PluginDocumentSnapshotRow>("PluginDocumentSnapshotRow", Unknown::ignore,
                                           member("collection", &PluginDocumentSnapshotRow::collection),
                                           member("id", &PluginDocumentSnapshotRow::id),
                                           member("json", &PluginDocumentSnapshotRow::json),
                                           member_default("bookId", &PluginDocumentSnapshotRow::book_id),
                                           member_default("anchor", &PluginDocumentSnapshotRow::anchor),
                                           member("updatedAt", &PluginDocumentSnapshotRow::updated_at));
}

// ---- the operation of a change ----------------------------------------------------------------------------

// Insert the document or replace its json, book id and anchor (an absent book id or anchor clears it).
struct PutDocument {
  std::string json;  // carried as text, not parsed by the decoder
  std::optional<std::string> book_id;
  std::optional<std::string> anchor;
  friend bool operator==(const PutDocument&, const PutDocument&) = default;
};
struct DeleteDocument {
  friend bool operator==(const DeleteDocument&, const DeleteDocument&) = default;
};
// Writes nothing: contributes only its precondition and a receipt.
struct CheckDocument {
  friend bool operator==(const CheckDocument&, const CheckDocument&) = default;
};

constexpr auto describe_record(json::RecordTag<PutDocument>) {
  using namespace qm::json;
  return record<PutDocument>("", Unknown::ignore,
                             member("json", &PutDocument::json),
                             member("bookId", &PutDocument::book_id),
                             member("anchor", &PutDocument::anchor));
}
constexpr auto describe_record(json::RecordTag<DeleteDocument>) { return json::unit_variant<DeleteDocument>(); }
constexpr auto describe_record(json::RecordTag<CheckDocument>) { return json::unit_variant<CheckDocument>(); }

using PluginDocumentOperation = std::variant<PutDocument, DeleteDocument, CheckDocument>;

constexpr auto describe_union(json::UnionTag<PluginDocumentOperation>) {
  return json::internally_tagged<PluginDocumentOperation>("PluginDocumentOperation", "kind",
                                                          {"put", "delete", "check"}, {"Put", "Delete", "Check"});
}

// ---- one change -------------------------------------------------------------------------------------------

// One guarded change of one document. An absent expected revision means the document must not exist; a
// present one that it exists with exactly that revision.
struct PluginDocumentMutation {
  std::string collection;
  std::string id;
  std::optional<std::string> expected_revision;
  PluginDocumentOperation operation;
  friend bool operator==(const PluginDocumentMutation&, const PluginDocumentMutation&) = default;
};

namespace detail {
// The mutation's own members, in declaration order.
inline constexpr std::string_view kMutationOwnMembers[] = {"collection", "id", "expectedRevision"};
}  // namespace detail

// The record walk of json/decode.h calls decode_into unqualified for every member and list element, so
// this overload, found by argument-dependent lookup and more specialised than the generic template, takes
// over for the mutation wherever it appears; json/encode.h writes json_form in its place.
//
// Object form only (an array is "invalid type: sequence, expected struct PluginDocumentMutation"). The
// own members are decoded as they are met; every other member, "kind" included, is kept in order for the
// operation, which is decoded afterwards as an internally tagged union from those members (so a tag
// error wins over any error of the put's members, and the own members' missing errors come first).
template <class Src>
void decode_into(Src& src, PluginDocumentMutation& out, std::string_view = {}) {
  const json::Expecting name{"struct ", "PluginDocumentMutation"};
  src.decode_record(
      name,
      [&](auto& map) {
        bool seen[3] = {false, false, false};
        json::Content rest;
        rest.kind = json::Content::Kind::map;
        while (map.next_key()) {
          const std::string_view key = map.key();
          int k = -1;
          for (int i = 0; i < 3; ++i)
            if (key == detail::kMutationOwnMembers[i]) k = i;
          if (k < 0) {
            rest.map.push_back({std::string(key), map.value().to_content()});
            continue;
          }
          if (seen[k]) throw json::duplicate_field(detail::kMutationOwnMembers[k]);
          seen[k] = true;
          auto& v = map.value();
          if (k == 0) json::decode_into(v, out.collection);
          else if (k == 1) json::decode_into(v, out.id);
          else json::decode_into(v, out.expected_revision);
        }
        if (!seen[0]) throw json::missing_field("collection");
        if (!seen[1]) throw json::missing_field("id");
        if (!seen[2]) out.expected_revision.reset();
        out.operation = json::decode_content<PluginDocumentOperation>(rest);
      },
      [&](auto&) { throw json::invalid_type(json::kUnexpectedSeq, name.str()); });
}

// The JSON form the encoders write: a put with seven members, a delete or a check with exactly the first
// four.
json::RawJson json_form(const PluginDocumentMutation& m);

// ---- results ----------------------------------------------------------------------------------------------

// One applied change: the document's revision after the batch (null after a delete, and for a check of a
// missing document).
struct PluginDocumentReceipt {
  std::string collection;
  std::string id;
  std::optional<std::string> revision;
  friend bool operator==(const PluginDocumentReceipt&, const PluginDocumentReceipt&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginDocumentReceipt>) {
  using namespace qm::json;
  return record<PluginDocumentReceipt>("PluginDocumentReceipt", Unknown::ignore,
                                       member("collection", &PluginDocumentReceipt::collection),
                                       member("id", &PluginDocumentReceipt::id),
                                       member("revision", &PluginDocumentReceipt::revision));
}

// The 0-based position of the first change whose precondition did not hold; nothing was written.
struct DocumentBatchConflict {
  std::uint64_t index = 0;
  friend bool operator==(const DocumentBatchConflict&, const DocumentBatchConflict&) = default;
};
// Every change applied; one receipt per change, in change order.
struct DocumentBatchApplied {
  std::vector<PluginDocumentReceipt> documents;
  friend bool operator==(const DocumentBatchApplied&, const DocumentBatchApplied&) = default;
};

constexpr auto describe_record(json::RecordTag<DocumentBatchConflict>) {
  using namespace qm::json;
  return record<DocumentBatchConflict>("", Unknown::ignore, member("index", &DocumentBatchConflict::index).as_usize());
}
constexpr auto describe_record(json::RecordTag<DocumentBatchApplied>) {
  using namespace qm::json;
  return record<DocumentBatchApplied>("", Unknown::ignore, member("documents", &DocumentBatchApplied::documents));
}

using PluginDocumentCommitResult = std::variant<DocumentBatchConflict, DocumentBatchApplied>;

constexpr auto describe_union(json::UnionTag<PluginDocumentCommitResult>) {
  return json::internally_tagged<PluginDocumentCommitResult>("PluginDocumentCommitResult", "status",
                                                             {"conflict", "applied"}, {"Conflict", "Applied"});
}

}  // namespace qm::plugin_data
