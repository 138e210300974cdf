/*
 * Checks how annotation events become rows of the annotations table, and which source ranges are
 * refused on the way. parse_annotation_source is first called directly with payloads; then whole
 * events are applied to a database and the table is read back. Both halves share the sample cfi
 * and the one expected range error, because a refusal by the parser has to come out of the event
 * unchanged and leave no row. The cases on merged books join the two: the range is checked against
 * the book the event names, and the stored row and range name the kept book.
 */
#include "reading/apply_annotations.h"

#include "reading/annotation_source.h"
#include "support/projector_test_support.h"

namespace qm::reading {
namespace {

using Json = nlohmann::json;
using events::testing_support::Case;
using testing_support::error_of;
using events::testing_support::ProjectorCases;
using events::testing_support::Step;
using events::testing_support::T;

// Used for the anchor as well as for the range's cfi, which must be the same text.
const std::string kCfi = "epubcfi(/6/4!/4/2:0)";

// A valid range with its optional textQuote. The empty prefix is deliberate: prefix and suffix may
// be empty, while `exact` may not be blank.
Json source(std::string book_id = "b1") {
  return {{"bookId", std::move(book_id)}, {"contentVersion", "sha256:ab"}, {"cfi", kCfi},
          {"textQuote", {{"exact", "It was"}, {"prefix", ""}, {"suffix", " a dark"}}}};
}

const CommandError kInvalidSourceRange("annotations/invalid-input", "Invalid annotation source range");

// An absent range, a null range and a payload that is not an object give nullopt, not an error.
TEST(ParseAnnotationSource, NoRangeMeansNoSource) {
  EXPECT_EQ(parse_annotation_source(Json::object(), "b1"), std::nullopt);
  EXPECT_EQ(parse_annotation_source({{"range", nullptr}}, "b1"), std::nullopt);
  EXPECT_EQ(parse_annotation_source(Json("text"), "b1"), std::nullopt);
}

// The members go in out of order and come out sorted by key, without spaces. The quote has no
// prefix, and none is filled in.
TEST(ParseAnnotationSource, StoresTheRangeAsCompactSortedJson) {
  const Json payload = {{"anchor", kCfi},
                        {"range", Json::parse(R"({"textQuote":{"suffix":"s","exact":"e"},"cfi":")" + kCfi +
                                              R"(","bookId":"b1","contentVersion":"virtual:sha256:x"})")}};
  EXPECT_EQ(parse_annotation_source(payload, "b1"),
            R"({"bookId":"b1","cfi":")" + kCfi + R"(","contentVersion":"virtual:sha256:x","textQuote":{"exact":"e","suffix":"s"}})");
}

TEST(ParseAnnotationSource, RefusesEveryBrokenRule) {
  // "epubcfi(" is 8 bytes and ")" is 1, so 32768 - 9 letters bring the whole text to exactly 32768
  // bytes. One more ")" gives 32769 and keeps both ends valid, so only the length can refuse it.
  const std::string max_cfi = "epubcfi(" + std::string(32768 - 9, 'a') + ")";
  struct Row {
    const char* rule;
    std::function<void(Json& payload)> change;
    bool valid;
  };
  // Cases that replace the cfi with another text set the anchor to the same text; otherwise the
  // anchor comparison could refuse them and the cfi rule would go untested. "epubcf)" ends
  // correctly but is shorter than the prefix it is tested for. A null textQuote is refused, unlike
  // a null range, which counts as absent.
  const Row cases[] = {
      {"the sample is valid", [](Json&) {}, true},
      {"without textQuote", [](Json& p) { p["range"].erase("textQuote"); }, true},
      {"range is not an object", [](Json& p) { p["range"] = Json::array(); }, false},
      {"an extra member", [](Json& p) { p["range"]["page"] = 3; }, false},
      {"bookId of another book", [](Json& p) { p["range"]["bookId"] = "b2"; }, false},
      {"bookId missing", [](Json& p) { p["range"].erase("bookId"); }, false},
      {"contentVersion not text", [](Json& p) { p["range"]["contentVersion"] = 1; }, false},
      {"contentVersion blank", [](Json& p) { p["range"]["contentVersion"] = " \u3000\t"; }, false},
      {"contentVersion of 1024 bytes", [](Json& p) { p["range"]["contentVersion"] = std::string(1024, 'v'); }, true},
      {"contentVersion of 1025 bytes", [](Json& p) { p["range"]["contentVersion"] = std::string(1025, 'v'); }, false},
      {"cfi missing", [](Json& p) { p["range"].erase("cfi"); }, false},
      {"cfi of 32768 bytes", [&](Json& p) { p["range"]["cfi"] = max_cfi; p["anchor"] = max_cfi; }, true},
      {"cfi of 32769 bytes", [&](Json& p) { p["range"]["cfi"] = max_cfi + ")"; p["anchor"] = max_cfi + ")"; }, false},
      {"cfi without its prefix", [](Json& p) { p["range"]["cfi"] = "/6/4!/4/2:0)"; p["anchor"] = "/6/4!/4/2:0)"; }, false},
      {"cfi without its closing parenthesis", [](Json& p) { p["range"]["cfi"] = "epubcfi(/6"; p["anchor"] = "epubcfi(/6"; }, false},
      {"cfi of 7 bytes", [](Json& p) { p["range"]["cfi"] = "epubcf)"; p["anchor"] = "epubcf)"; }, false},
      {"anchor differs by one character", [](Json& p) { p["anchor"] = "epubcfi(/6/4!/4/2:1)"; }, false},
      {"anchor missing", [](Json& p) { p.erase("anchor"); }, false},
      {"textQuote null", [](Json& p) { p["range"]["textQuote"] = nullptr; }, false},
      {"textQuote without exact", [](Json& p) { p["range"]["textQuote"].erase("exact"); }, false},
      {"exact blank", [](Json& p) { p["range"]["textQuote"]["exact"] = "  "; }, false},
      {"exact of 48000 bytes", [](Json& p) { p["range"]["textQuote"]["exact"] = std::string(48000, 'x'); }, true},
      {"exact of 48001 bytes", [](Json& p) { p["range"]["textQuote"]["exact"] = std::string(48001, 'x'); }, false},
      {"prefix not text", [](Json& p) { p["range"]["textQuote"]["prefix"] = nullptr; }, false},
      {"an extra textQuote member", [](Json& p) { p["range"]["textQuote"]["note"] = "n"; }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because `change` edits it in place.
    Json payload = {{"anchor", kCfi}, {"range", source()}};
    c.change(payload);
    // The parsed text is dropped here; the table is about acceptance alone.
    const auto err = error_of([&] { parse_annotation_source(payload, "b1"); });
    if (c.valid)
      EXPECT_EQ(err.code, "none") << c.rule;
    else
      EXPECT_EQ(err, kInvalidSourceRange) << c.rule;
  }
}

// Adds nothing to ProjectorCases; it gives these tests a suite name of their own.
class AnnotationEvents : public ProjectorCases {};

// The expected strings list these twelve columns in this order, joined by "|". NULL is written
// out, and an empty text leaves nothing between two bars, so "||" and "|NULL|" are different
// results.
constexpr const char* kAnnotation =
    "SELECT id, book_id, type, cfi_range, chapter_href, text, color, style, content, created_at, updated_at, "
    "range_json FROM annotations ORDER BY id";

TEST_F(AnnotationEvents, Rules) {
  // Steps without a time of their own are expected under t1, and those given 2000 under t2.
  const std::string t1 = T(1000), t2 = T(2000);
  // Sets the optional members apart from the range, so later cases can show which of them an event
  // keeps or clears. quotedText ends up in `text`, body in `content` and anchor in `cfi_range`.
  const Step note{"note.created", {{"noteId", "n1"}, {"bookId", "b1"}, {"quotedText", "q"}, {"body", "B"},
                                   {"anchor", "a"}, {"chapterHref", "c.xhtml"}, {"color", "yellow"}, {"style", "u"}}};
  // A case lists earlier steps, the event under test, the expected answer, the expected error and
  // the queries with their rows. Updates and removals go by id without regard to type:
  // highlight.recolored changes the note n1, and ask.removed deletes it. A second creation
  // replaces the row, so chapter and color fall to NULL, and only created_at survives. With "gone"
  // merged into "keep", a range naming "gone" passes, as the note names it too, and both are
  // rewritten to "keep"; a range naming "b2" matches neither and stores nothing.
  run_cases({
      {"a note stores its passage and body",
       {},
       note,
       true,
       {},
       {{kAnnotation, {"n1|b1|note|a|c.xhtml|q|yellow|u|B|" + t1 + "|" + t1 + "|NULL"}}}},
      {"a note without quotedText and body stores '' in both",
       {},
       {"note.created", {{"noteId", "n1"}, {"bookId", "b1"}}},
       true,
       {},
       {{kAnnotation, {"n1|b1|note|NULL|NULL||NULL|NULL||" + t1 + "|" + t1 + "|NULL"}}}},
      {"a highlight stores content NULL; a numeric color counts as absent",
       {},
       {"highlight.created", {{"highlightId", "h1"}, {"bookId", "b1"}, {"text", "t"}, {"color", 5}}},
       true,
       {},
       {{kAnnotation, {"h1|b1|highlight|NULL|NULL|t|NULL|NULL|NULL|" + t1 + "|" + t1 + "|NULL"}}}},
      {"an ask is stored with its type",
       {},
       {"ask.recorded", {{"askId", "k1"}, {"bookId", "b1"}}},
       true,
       {},
       {{"SELECT id, type, text, content FROM annotations", {"k1|ask||NULL"}}}},
      {"a second creation moves the note to its new book and keeps created_at",
       {note},
       {"note.created", {{"noteId", "n1"}, {"bookId", "b2"}, {"body", "B2"}}, 2000},
       true,
       {},
       {{kAnnotation, {"n1|b2|note|NULL|NULL||NULL|NULL|B2|" + t1 + "|" + t2 + "|NULL"}}}},
      {"a note with a valid range stores the range JSON",
       {},
       {"note.created", {{"noteId", "n1"}, {"bookId", "b1"}, {"anchor", kCfi},
                         {"range", {{"bookId", "b1"}, {"contentVersion", "sha256:ab"}, {"cfi", kCfi}}}}},
       true,
       {},
       {{"SELECT range_json FROM annotations",
         {R"({"bookId":"b1","cfi":")" + kCfi + R"(","contentVersion":"sha256:ab"})"}}}},
      {"an invalid range writes nothing",
       {},
       {"highlight.created", {{"highlightId", "h1"}, {"bookId", "b1"}, {"anchor", kCfi}, {"range", "x"}}},
       true,
       kInvalidSourceRange,
       {{kAnnotation, {}}}},
      {"a note on a merged book lands on the kept book",
       {{"book.merged", {{"keepId", "keep"}, {"mergedId", "gone"}}}},
       {"note.created", {{"noteId", "n1"}, {"bookId", "gone"}}},
       true,
       {},
       {{"SELECT book_id FROM annotations", {"keep"}}}},
      {"a range naming the merged book moves to the kept book with the note",
       {{"book.merged", {{"keepId", "keep"}, {"mergedId", "gone"}}}},
       {"note.created", {{"noteId", "n1"}, {"bookId", "gone"}, {"anchor", kCfi},
                         {"range", {{"bookId", "gone"}, {"contentVersion", "sha256:ab"}, {"cfi", kCfi}}}}},
       true,
       {},
       {{"SELECT book_id, range_json FROM annotations",
         {R"(keep|{"bookId":"keep","cfi":")" + kCfi + R"(","contentVersion":"sha256:ab"})"}}}},
      {"a range naming another book than its note's still fails after the note's book was merged",
       {{"book.merged", {{"keepId", "keep"}, {"mergedId", "gone"}}}},
       {"note.created", {{"noteId", "n1"}, {"bookId", "gone"}, {"anchor", kCfi},
                         {"range", {{"bookId", "b2"}, {"contentVersion", "sha256:ab"}, {"cfi", kCfi}}}}},
       true,
       kInvalidSourceRange,
       {{kAnnotation, {}}}},
      {"a note update replaces the body; without body it empties it",
       {note},
       {"note.updated", {{"noteId", "n1"}}, 2000},
       true,
       {},
       {{"SELECT content, updated_at FROM annotations", {"|" + t2}}}},
      {"a recolor with only color keeps the style",
       {note},
       {"highlight.recolored", {{"highlightId", "n1"}, {"color", "blue"}}, 2000},
       true,
       {},
       {{"SELECT color, style, updated_at FROM annotations", {"blue|u|" + t2}}}},
      {"a recolor with a numeric color keeps the old color",
       {note},
       {"highlight.recolored", {{"highlightId", "n1"}, {"color", 5}, {"style", "s"}}},
       true,
       {},
       {{"SELECT color, style FROM annotations", {"yellow|s"}}}},
      {"removing with an ask id removes a note of that id",
       {note},
       {"ask.removed", {{"askId", "n1"}}},
       true,
       {},
       {{kAnnotation, {}}}},
      {"removing an id that does not exist changes nothing and answers true",
       {note},
       {"highlight.removed", {{"highlightId", "zz"}}},
       true,
       {},
       {{"SELECT id FROM annotations", {"n1"}}}},
      {"updating an id that does not exist answers true",
       {},
       {"note.updated", {{"noteId", "zz"}, {"body", "x"}}},
       true,
       {},
       {{kAnnotation, {}}}},
      {"note.removed removes the note",
       {note},
       {"note.removed", {{"noteId", "n1"}}},
       true,
       {},
       {{kAnnotation, {}}}},
      {"a highlight without its id fails",
       {},
       {"highlight.created", {{"bookId", "b1"}}},
       true,
       CommandError("internal", "event highlight.created: missing required field `highlightId`"),
       {{kAnnotation, {}}}},
  });
}

}  // namespace
}  // namespace qm::reading
