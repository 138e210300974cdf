/*
 * Writes a document change as one flat JSON object: json_form visits the operation, copies its
 * values and the mutation's own into a local form struct, and encodes that struct through its
 * record description. The operation cannot be encoded as a nested member, because its members must
 * sit beside collection and id. The text produced here feeds request hashes, so a changed member
 * name or order changes the hash of an otherwise equal change.
 */
#include "plugin_data/plugin_document_records.h"

#include "json/encode.h"

namespace qm::plugin_data {

namespace {

// The two written forms of a change: the tag "kind" sits after the change's own members.
struct PutMutationForm {
  std::string collection;
  std::string id;
  std::optional<std::string> expected_revision;
  std::string kind;
  // A string, so the document text is written as an escaped JSON string, not as a nested object:
  // {"a":1} goes out as "{\"a\":1}".
  std::string json;
  std::optional<std::string> book_id;
  std::optional<std::string> anchor;
};
constexpr auto describe_record(json::RecordTag<PutMutationForm>) {
  using namespace qm::json;
  return record<PutMutationForm>("", Unknown::ignore, member("collection", &PutMutationForm::collection),
                                 member("id", &PutMutationForm::id),
                                 member("expectedRevision", &PutMutationForm::expected_revision),
                                 member("kind", &PutMutationForm::kind), member("json", &PutMutationForm::json),
                                 member("bookId", &PutMutationForm::book_id),
                                 member("anchor", &PutMutationForm::anchor));
}

// Shared by delete and check, which differ in the tag alone. With no expected revision a delete of
// c/a reads {"collection":"c","id":"a","expectedRevision":null,"kind":"delete"}.
struct PlainMutationForm {
  std::string collection;
  std::string id;
  std::optional<std::string> expected_revision;
  std::string kind;
};
constexpr auto describe_record(json::RecordTag<PlainMutationForm>) {
  using namespace qm::json;
  return record<PlainMutationForm>("", Unknown::ignore, member("collection", &PlainMutationForm::collection),
                                   member("id", &PlainMutationForm::id),
                                   member("expectedRevision", &PlainMutationForm::expected_revision),
                                   member("kind", &PlainMutationForm::kind));
}

}  // namespace

json::RawJson json_form(const PluginDocumentMutation& m) {
  return std::visit(
      [&](const auto& op) {
        using Op = std::remove_cvref_t<decltype(op)>;
        // The branch must be chosen at compile time, since json, book_id and anchor exist on
        // PutDocument alone. The form is filled by position, so its field order has to follow this
        // list.
        if constexpr (std::is_same_v<Op, PutDocument>) {
          return json::RawJson{json::encode_json_text(
              PutMutationForm{m.collection, m.id, m.expected_revision, "put", op.json, op.book_id, op.anchor})};
        } else {
          // Whatever is neither a put nor a delete is tagged "check", so a further operation type
          // would compile and be written under the wrong tag. The tags must equal those in
          // describe_union, which the decoder reads.
          const char* kind = std::is_same_v<Op, DeleteDocument> ? "delete" : "check";
          return json::RawJson{
              json::encode_json_text(PlainMutationForm{m.collection, m.id, m.expected_revision, kind})};
        }
      },
      m.operation);
}

}  // namespace qm::plugin_data
