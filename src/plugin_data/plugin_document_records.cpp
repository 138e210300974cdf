#include "plugin_data/plugin_document_records.h"

#include "json/encode.h"

namespace qm::plugin_data {

void write_value(json::Writer& w, const PluginDocumentMutation& m) {
  w.begin_object();
  w.key("collection");
  w.string(m.collection);
  w.key("id");
  w.string(m.id);
  w.key("expectedRevision");
  json::write_value(w, m.expected_revision);
  w.key("kind");
  std::visit(
      [&](const auto& op) {
        using Op = std::remove_cvref_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, PutDocument>) {
          w.string("put");
          w.key("json");
          w.string(op.json);
          w.key("bookId");
          json::write_value(w, op.book_id);
          w.key("anchor");
          json::write_value(w, op.anchor);
        } else if constexpr (std::is_same_v<Op, DeleteDocument>) {
          w.string("delete");
        } else {
          w.string("check");
        }
      },
      m.operation);
  w.end_object();
}

}  // namespace qm::plugin_data
