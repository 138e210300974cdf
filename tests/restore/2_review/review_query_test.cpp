// The review's requests as the page sends them: each ReviewQuery kind in both forms, the full rejection
// texts of the "query" argument, the book access modes, and the row choice request with its edits.
#include "restore/2_review/review_query.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "json/command_args.h"
#include "json/decode.h"
#include "json/decode_error.h"
#include "restore/base/requests.h"
#include "restore/2_review/row_choices.h"

namespace qm::restore {
namespace {

using Json = nlohmann::json;

// The decoded query, or the rejection text of the call whose arguments are `args`.
std::variant<ReviewQuery, std::string> review_arg(const Json& args) {
  try {
    // A call without the "query" key fails in this same lookup, so a missing argument comes back
    // through the same catch as a malformed one.
    return json::CommandArgs("backup_import_review", args).required<ReviewQuery>("query");
  } catch (const json::InvalidArgs& e) {
    // This text is the whole message, including the part that names the argument and the command.
    // Any other exception type escapes and fails the test instead of being compared as a text.
    return e.text();
  }
}

// Calls the decoder directly, with no command or argument around it, so the text it returns has no
// "invalid args" prefix. Expected texts for this helper are therefore written bare.
template <class T>
std::string decoding_error(const Json& value) {
  try {
    // The decoded value is dropped, since here it only matters whether the call throws.
    json::decode_value<T>(value);
  } catch (const json::DecodeError& e) {
    return e.text();
  }
  // Equals none of the expected refusals, so an input that is wrongly accepted shows up as a plain
  // text mismatch in the caller.
  return "decoded";
}

// An object names its fields in any order and may leave out an optional one: events with only a
// limit of 20 decodes to no `after`. An array goes by position, kind first, so an absent optional
// needs an explicit null, as in ["rows", "books", null, 25]. A side may be a plain string or a map
// with one key, {"target": null}. Decoding puts no lower bound of 1 on a limit: programs accepts
// 0.
TEST(ReviewQueryDecoding, EveryKindInBothForms) {
  const struct {
    // nlohmann/json turns a brace list into an object when its elements are all pairs that start
    // with a string. Json::array states the positional form outright, so it does not depend on
    // that rule.
    Json value;
    ReviewQuery expected;
  } cases[] = {
      {{{"kind", "rowDecisions"}}, ReviewRowDecisionsQuery{}},
      {Json::array({"rowDecisions"}), ReviewRowDecisionsQuery{}},
      {Json::array({"rowIssues", "r7", nullptr, 50}), ReviewRowIssuesQuery{"r7", std::nullopt, 50}},
      {{{"limit", 20}, {"kind", "events"}}, ReviewEventsQuery{std::nullopt, 20}},
      {{{"kind", "events"}, {"after", nullptr}, {"limit", 20}}, ReviewEventsQuery{std::nullopt, 20}},
      {{{"kind", "rows"}, {"table", "books"}, {"after", -5}, {"limit", 10}}, ReviewRowsQuery{"books", -5, 10}},
      {Json::array({"rows", "books", nullptr, 25}), ReviewRowsQuery{"books", std::nullopt, 25}},
      {{{"kind", "rowFields"}, {"table", "t"}, {"entryId", 3}, {"after", 1}, {"limit", 10}},
       ReviewRowFieldsQuery{"t", 3, 1, 10}},
      {{{"kind", "rowField"}, {"table", "t"}, {"entryId", 3}, {"column", "c"}, {"side", {{"target", nullptr}}},
        {"offset", 4096}},
       ReviewRowFieldQuery{"t", 3, "c", Side::target, 4096}},
      {Json::array({"files", "blobs/a", 100}), ReviewFilesQuery{"blobs/a", 100}},
      {{{"kind", "programs"}, {"limit", 0}}, ReviewProgramsQuery{std::nullopt, 0}},
      {{{"kind", "credentials"}, {"after", "slot"}, {"limit", 1000}}, ReviewCredentialsQuery{"slot", 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto got = review_arg({{"query", c.value}});
    // The streamed std::get runs only when the assertion fails, which is exactly when the variant
    // holds the text. The ASSERT also leaves the test at that point, so the std::get<ReviewQuery>
    // below cannot throw on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<ReviewQuery>(got)) << std::get<std::string>(got);
    EXPECT_EQ(std::get<ReviewQuery>(got), c.expected);
  }
}

// One call can hold several mistakes, and the expected text pins which one is reported. A bad kind
// wins over an unknown field: "nope" with `zzz` complains about "nope". With `table` 5 and `after`
// "x" the text is about `after`, which precedes `table` in nlohmann::json's sorted keys. Of two
// missing fields, the one declared first is named: rows without `table` and `limit` reports
// `table`.
TEST(ReviewQueryDecoding, RejectionTexts) {
  const std::string prefix = "invalid args `query` for command `backup_import_review`: ";
  const struct {
    // Array lengths are counted after the kind: ["events", "e1"] has length 1, and ["events",
    // null, 10, 1] has length 3. Too short and too long have different wordings. The type of
    // `after` depends on the kind: rows takes a signed number, so -5 decodes, while rowFields
    // refuses -1 and events wants a string. The entry id 9223372036854775808 is 2^63, one more
    // than an i64 can hold.
    Json args;
    std::string text;
  } cases[] = {
      {{{"query", {{"kind", "rowDecisions"}, {"limit", 5}}}}, "unknown field `limit`, there are no fields"},
      {{{"query", Json::array({"rowDecisions", nullptr})}}, "invalid length 1, expected 0 elements in sequence"},
      {{{"query", {{"table", "books"}, {"limit", 5}}}}, "missing field `kind`"},
      {{{"query", Json::object()}}, "missing field `kind`"},
      {{{"query", Json::array()}}, "missing field `kind`"},
      {{{"query", Json::array({"events", "e1"})}},
       "invalid length 1, expected struct variant ReviewQuery::Events with 2 elements"},
      {{{"query", Json::array({"events", nullptr, 10, 1})}}, "invalid length 3, expected 2 elements in sequence"},
      {{{"query", Json::array({"events", 20})}}, "invalid type: integer `20`, expected a string"},
      {{{"query", {{"kind", "events"}, {"after", "e1"}}}}, "missing field `limit`"},
      {{{"query", {{"kind", "events"}, {"after", "e1"}, {"limit", -1}}}}, "invalid value: integer `-1`, expected usize"},
      {{{"query", {{"kind", "events"}, {"limit", 1}, {"page", 2}}}}, "unknown field `page`, expected `after` or `limit`"},
      {{{"query", {{"kind", "rows"}, {"table", "books"}, {"after", "12"}, {"limit", 50}}}},
       "invalid type: string \"12\", expected i64"},
      {{{"query", {{"kind", "rows"}, {"after", 1}}}}, "missing field `table`"},
      {{{"query", {{"kind", "rows"}, {"table", 5}, {"after", "x"}, {"limit", 1}}}},
       "invalid type: string \"x\", expected i64"},
      {{{"query", {{"kind", "rows"}, {"table", "t"}, {"limit", 2.5}}}},
       "invalid type: floating point `2.5`, expected usize"},
      {{{"query", {{"kind", "rows"}, {"table", "t"}, {"limit", 1}, {"x", 1}}}},
       "unknown field `x`, expected one of `table`, `after`, `limit`"},
      {{{"query", {{"kind", "rowIssues"}, {"limit", 1}, {"x", 1}}}},
       "unknown field `x`, expected one of `expectedRevision`, `after`, `limit`"},
      {{{"query", {{"kind", "rowFields"}, {"table", "t"}, {"entryId", 1}, {"after", -1}, {"limit", 5}}}},
       "invalid value: integer `-1`, expected usize"},
      {{{"query", {{"kind", "rowFields"}, {"table", "t"}, {"entryId", 3}, {"after", 1.5}, {"limit", 10}}}},
       "invalid type: floating point `1.5`, expected usize"},
      {{{"query", {{"kind", "rowFields"}, {"table", "t"}, {"entryId", 3}, {"limit", 10}, {"column", "c"}}}},
       "unknown field `column`, expected one of `table`, `entryId`, `after`, `limit`"},
      {{{"query",
         {{"kind", "rowField"}, {"table", "t"}, {"entryId", 3}, {"column", "c"}, {"side", "both"}, {"offset", 0}}}},
       "unknown variant `both`, expected `source` or `target`"},
      {{{"query",
         {{"kind", "rowField"}, {"table", "t"}, {"entryId", 9223372036854775808u}, {"column", "c"}, {"side", "source"},
          {"offset", 0}}}},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {{{"query", {{"kind", "rowField"}, {"table", "t"}, {"entryId", 1}, {"side", "source"}}}}, "missing field `column`"},
      {{{"query", Json::array({"rowField", "t", 1, "c", "source"})}},
       "invalid length 4, expected struct variant ReviewQuery::RowField with 5 elements"},
      {{{"query", {{"kind", "RowField"}}}},
       "unknown variant `RowField`, expected one of `rowDecisions`, `rowIssues`, `events`, `rows`, `rowFields`, "
       "`rowField`, `files`, `programs`, `credentials`"},
      {{{"query", {{"kind", "nope"}, {"zzz", 1}}}},
       "unknown variant `nope`, expected one of `rowDecisions`, `rowIssues`, `events`, `rows`, `rowFields`, "
       "`rowField`, `files`, `programs`, `credentials`"},
      {{{"query", {{"kind", 5}}}}, "invalid type: integer `5`, expected variant identifier"},
      {{{"query", "rows"}}, "invalid type: string \"rows\", expected internally tagged enum ReviewQuery"},
      {{{"query", nullptr}}, "invalid type: null, expected internally tagged enum ReviewQuery"},
      {Json::object(), "command backup_import_review missing required key query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto got = review_arg(c.args);
    // Stops here if the query was accepted, because the std::get<std::string> below would throw.
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), prefix + c.text);
  }
}

// In object form, `all` and `current` ignore extra keys, so {"mode": "all", "bookId": "b1"}
// decodes, whereas `book` refuses an unknown `x`. The array form is strict even for `all`: ["all",
// 1] is refused for its length. This differs from the review's rowDecisions, which refuses extra
// keys in an object too.
TEST(PluginBookAccessDecoding, ModesAndTheirRefusals) {
  using Access = PluginBookAccess;
  EXPECT_EQ(json::decode_value<Access>({{"mode", "all"}, {"bookId", "b1"}}), Access{PluginBookAccessAll{}});
  EXPECT_EQ(json::decode_value<Access>({{"mode", "current"}, {"x", 1}}), Access{PluginBookAccessCurrent{}});
  EXPECT_EQ(json::decode_value<Access>(Json::array({"current"})), Access{PluginBookAccessCurrent{}});
  EXPECT_EQ(json::decode_value<Access>({{"mode", "book"}, {"bookId", "b1"}}), Access{PluginBookAccessBook{"b1"}});
  EXPECT_EQ(json::decode_value<Access>(Json::array({"book", "b1"})), Access{PluginBookAccessBook{"b1"}});

  const struct {
    Json value;
    // Mode names are case-sensitive, so "Book" is an unknown variant.
    std::string text;
  } refusals[] = {
      {{{"mode", "book"}}, "missing field `bookId`"},
      {{{"mode", "book"}, {"bookId", "b1"}, {"x", 1}}, "unknown field `x`, expected `bookId`"},
      {Json::array({"book"}), "invalid length 0, expected struct variant PluginBookAccess::Book with 1 element"},
      {Json::array({"book", "b1", "b2"}), "invalid length 2, expected 1 element in sequence"},
      {Json::array({"all", 1}), "invalid length 1, expected 0 elements in sequence"},
      {{{"mode", "Book"}}, "unknown variant `Book`, expected one of `all`, `current`, `book`"},
      {{{"bookId", "b1"}}, "missing field `mode`"},
      {5, "invalid type: integer `5`, expected internally tagged enum PluginBookAccess"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.value.dump());
    EXPECT_EQ(decoding_error<Access>(r.value), r.text);
  }
}

TEST(RowChoiceRequestDecoding, ObjectAndArrayFormsAndTheirRefusals) {
  // The two edits are sent in different forms below, one as an object and one as an array, to show
  // that a single list may mix them. The second also gives its choice as {"clear": null} instead
  // of a string.
  const RowChoiceRequest expected{"r1", {{"books", 3, RowChoice::source}, {"notes", 4, RowChoice::clear}}};
  EXPECT_EQ(json::decode_value<RowChoiceRequest>(
                {{"expectedRevision", "r1"},
                 {"edits", Json::array({{{"table", "books"}, {"entryId", 3}, {"choice", "source"}},
                                        Json::array({"notes", 4, {{"clear", nullptr}}})})}}),
            expected);
  // An empty edit list decodes; refusing it is left to set_backup_row_choices. The extra
  // parentheses around the expected value are needed because the preprocessor would otherwise
  // split the macro argument at the comma inside the braces.
  EXPECT_EQ(json::decode_value<RowChoiceRequest>(Json::array({"r1", Json::array()})), (RowChoiceRequest{"r1", {}}));

  // Puts one edit into an otherwise valid request, so a refusal can only come from that edit.
  const auto with_edit = [](Json e) { return Json{{"expectedRevision", "r1"}, {"edits", Json::array({std::move(e)})}}; };
  const struct {
    Json value;
    // Errors inside an edit carry no index or path, only the reason. These arrays have no leading
    // tag, so all their elements count: ["t", 1] has length 2 of 3. A surplus is worded
    // differently from a review query's: "expected fewer elements in array".
    std::string text;
  } refusals[] = {
      {{{"expectedRevision", "r1"}, {"edits", Json::object()}}, "invalid type: map, expected a sequence"},
      {{{"expectedRevision", "r1"}, {"edits", Json::array({7})}}, "invalid type: integer `7`, expected struct RowChoiceEdit"},
      {{{"edits", Json::array()}}, "missing field `expectedRevision`"},
      {{{"expectedRevision", "r1"}, {"edits", Json::array()}, {"note", 1}},
       "unknown field `note`, expected `expectedRevision` or `edits`"},
      {with_edit({{"table", "t"}, {"entryId", 9223372036854775808u}, {"choice", "source"}}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with_edit({{"table", "t"}, {"entryId", 1.5}, {"choice", "source"}}),
       "invalid type: floating point `1.5`, expected i64"},
      {with_edit({{"table", "t"}, {"entryId", 1}, {"choice", "both"}}),
       "unknown variant `both`, expected one of `source`, `target`, `clear`"},
      {with_edit({{"table", "t"}, {"entryId", 1}, {"choice", Json::object()}}),
       "invalid value: map, expected map with a single key"},
      {with_edit({{"table", "t"}, {"entryId", 1}, {"choice", 1}}), "invalid type: integer `1`, expected string or map"},
      {with_edit(Json::array({"t", 1})), "invalid length 2, expected struct RowChoiceEdit with 3 elements"},
      {with_edit(Json::array({"t", 1, "source", 4})), "invalid length 4, expected fewer elements in array"},
      {Json::array({"r1"}), "invalid length 1, expected struct RowChoiceRequest with 2 elements"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.value.dump());
    // decoding_error returns a string whether or not the value was accepted, so no guard is needed
    // and a mismatch does not stop the remaining cases.
    EXPECT_EQ(decoding_error<RowChoiceRequest>(r.value), r.text);
  }
}

}  // namespace
}  // namespace qm::restore
