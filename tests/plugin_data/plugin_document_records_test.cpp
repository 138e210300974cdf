// The wire forms of plugin document changes and results: a mutation decoded from its object (the
// operation's members merged into it) and written back, receipts and batch results.
#include "plugin_data/plugin_document_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.h"
#include "json/encode.h"
#include "json/value.h"

namespace qm::plugin_data {
namespace {

// The mutation written again, or the decoding error's text.
std::string decoded(std::string_view text) {
  try {
    // The text is first parsed to a value and the mutation decoded from that value. Decoding
    // straight from text is a path of its own, tested further down.
    return json::encode_json_text(json::decode_value<PluginDocumentMutation>(json::parse_json(text)));
  } catch (const json::DecodeError& e) {
    // The prefix lets one expected string stand for either result: a written mutation begins with
    // a brace, an error with "error: ".
    return "error: " + e.text();
  }
}

TEST(PluginDocumentMutation, DecodesFromItsObjectAndWritesBack) {
  struct Case {
    const char* input;
    const char* outcome;
  };
  // The cases also fix which defect is named first. Missing members are reported in the order
  // collection, id, kind, and an unknown kind is reported before a json of the wrong type. Members
  // that do not belong to the operation are dropped, as json is for a delete. A kind may also be
  // given by its place: 2 means check, 3 is out of range, and -1 is refused as a wrong type rather
  // than a wrong value. Members left out come back as null.
  const std::vector<Case> cases = {
      {R"({"collection":"notes","id":"a","kind":"put","json":"{}"})",
       R"({"collection":"notes","id":"a","expectedRevision":null,"kind":"put","json":"{}","bookId":null,"anchor":null})"},
      {R"({"collection":"notes","id":"a","kind":"put","json":"{\"title\":\"x\"}","bookId":"b","anchor":"p1","expectedRevision":"r"})",
       R"({"collection":"notes","id":"a","expectedRevision":"r","kind":"put","json":"{\"title\":\"x\"}","bookId":"b","anchor":"p1"})"},
      {R"({"collection":"notes","id":"a","expectedRevision":null,"kind":"delete","json":"{}","extra":1})",
       R"({"collection":"notes","id":"a","expectedRevision":null,"kind":"delete"})"},
      {R"({"collection":"notes","id":"a","kind":2})", R"({"collection":"notes","id":"a","expectedRevision":null,"kind":"check"})"},
      {R"({"collection":"notes","id":"a","kind":"put"})", "error: missing field `json`"},
      {R"({"collection":"notes","id":"a","kind":"put","bookId":null})", "error: missing field `json`"},
      {R"({"collection":"notes","id":"a"})", "error: missing field `kind`"},
      {R"({"collection":"notes","id":"a","json":"{}"})", "error: missing field `kind`"},
      {R"({"id":"a","kind":"check"})", "error: missing field `collection`"},
      {R"({"kind":"check"})", "error: missing field `collection`"},
      {R"({"collection":"notes","kind":"check"})", "error: missing field `id`"},
      {R"({"collection":"notes","id":"a","kind":"move"})",
       "error: unknown variant `move`, expected one of `put`, `delete`, `check`"},
      {R"({"collection":"notes","id":"a","kind":"Put"})",
       "error: unknown variant `Put`, expected one of `put`, `delete`, `check`"},
      {R"({"collection":"notes","id":"a","kind":3})", "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"collection":"notes","id":"a","kind":-1})", "error: invalid type: integer `-1`, expected variant identifier"},
      {R"({"collection":"notes","id":"a","kind":true})", "error: invalid type: boolean `true`, expected variant identifier"},
      {R"({"collection":"notes","id":"a","kind":null})", "error: invalid type: null, expected variant identifier"},
      {R"({"collection":"notes","id":"a","kind":"bogus","json":5})",
       "error: unknown variant `bogus`, expected one of `put`, `delete`, `check`"},
      {R"({"collection":"notes","id":"a","kind":"put","json":{"t":1}})", "error: invalid type: map, expected a string"},
      {R"({"collection":"notes","id":"a","kind":"put","json":"{}","anchor":7})",
       "error: invalid type: integer `7`, expected a string"},
      {R"({"collection":null,"id":"a","kind":"check"})", "error: invalid type: null, expected a string"},
      {R"(["notes","a","check"])", "error: invalid type: sequence, expected struct PluginDocumentMutation"},
      {R"("notes")", "error: invalid type: string \"notes\", expected struct PluginDocumentMutation"},
  };
  for (const auto& c : cases) {
    // The input is named in the failure message, since the outcome alone can be the same for
    // several cases.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decoded(c.input), c.outcome);
  }
}

TEST(PluginDocumentMutation, TextPathSeesRepeatedMembers) {
  // Decodes directly from the text, where both copies of a repeated member are still seen. Only
  // the error matters here, so a success gives the plain word "decoded", which matches none of the
  // expected messages.
  const auto text_error = [](std::string_view text) {
    try {
      (void)json::decode_json<PluginDocumentMutation>(text);
      return std::string("decoded");
    } catch (const json::DecodeError& e) {
      return e.message();
    }
  };
  // The second kind would be an operation with other required members, yet the repetition is what
  // gets reported.
  EXPECT_EQ(text_error(R"({"collection":"c","id":"a","kind":"check","kind":"put"})"), "duplicate field `kind`");
  EXPECT_EQ(text_error(R"({"collection":"c","collection":"d","id":"a","kind":"check"})"), "duplicate field `collection`");
  // json belongs to the operation and not to the mutation itself, and a repetition is caught there
  // as well.
  EXPECT_EQ(text_error(R"({"collection":"c","id":"a","kind":"put","json":"1","json":"2"})"), "duplicate field `json`");
}

TEST(PluginDocumentCommitResultRecord, WrittenTagFirst) {
  // Declared as the result type and not as the applied one, so that the status is written along
  // with the content. The second receipt has no revision, which must appear as null and not be
  // left out.
  PluginDocumentCommitResult applied = DocumentBatchApplied{{{"c", "a", std::string("r")}, {"c", "b", std::nullopt}}};
  EXPECT_EQ(json::encode_json_text(applied),
            R"({"status":"applied","documents":[{"collection":"c","id":"a","revision":"r"},{"collection":"c","id":"b","revision":null}]})");
  // The index is the zero-based place of the conflicting change in the batch.
  PluginDocumentCommitResult conflict = DocumentBatchConflict{2};
  EXPECT_EQ(json::encode_json_text(conflict), R"({"status":"conflict","index":2})");
  // A document writes its absent book as null too, so a reader finds the same six members whatever
  // is set.
  EXPECT_EQ(json::encode_json_text(PluginDocument{"d", "{}", std::nullopt, "a", "t", "r"}),
            R"({"id":"d","json":"{}","bookId":null,"anchor":"a","updatedAt":"t","revision":"r"})");
}

}  // namespace
}  // namespace qm::plugin_data
