// Context bundle validation and content addressing: the version against node's JSON.stringify and
// SHA-256 of the same canonical array, a table of bundles each breaking or meeting one rule, and the
// stored content read back into a valid bundle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/context_bundle.h"
#include "core/command_error.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/value.h"
#include "support/temp_dir.h"

namespace qm::assistant {
namespace {

using Json = nlohmann::json;

// With no arguments this gives a content that passes validation, so a test changes one member and
// knows which rule it has touched. Both defaults are empty arrays; a null in their place would be
// a different JSON value.
Json profile_content(Json items = Json::array(), Json omissions = Json::array()) {
  return Json{{"format", "quiremark.context"}, {"schemaVersion", 1},      {"recipeVersion", 1},
              {"kind", "user_profile_context"}, {"scope", {{"kind", "user"}}}, {"sourceRevision", "src-1"},
              {"items", std::move(items)},       {"omissions", std::move(omissions)}};
}

// Revision and label are fixed here, so two items differ just by kind, id and text. Tests of
// duplicates rely on this: the kind and id passed in decide whether two items clash.
Json item(std::string kind, std::string id, std::string text = "t") {
  return Json{{"kind", std::move(kind)}, {"id", std::move(id)}, {"revision", "r"}, {"label", "l"}, {"text", std::move(text)}};
}

// The content with the version its own canonical form gives, so that only the rule under test can fail.
Json sealed(const Json& content) {
  Json declared = content;  // an undeclared "note" is left out of the digest, not out of the bundle
  declared.erase("note");
  // The items need the same treatment as the content itself, because a note on an item has no
  // place in the canonical form either.
  for (Json& i : declared["items"]) i.erase("note");
  Bundle unchecked;
  // Decoding gives the typed content without running the bundle rules. It has to succeed even for
  // contents that break a rule, such as 513 items, because sealed() runs before the try block in
  // accepted() and an exception here would end the test instead of counting as a refusal.
  unchecked.content = json::decode_value<Content>(declared);
  // The version comes from the cleaned copy, but the bundle carries the content as given, note
  // included, so the undeclared member still reaches the validation.
  return Json{{"version", context_bundle_version(unchecked.content)}, {"content", content}};
}

// Turns the outcome of a build into a bool. A CommandError counts as a refusal; an exception of
// another type passes through and fails the test.
bool accepted(const Json& bundle) {
  try {
    build_context_bundle(bundle);
    return true;
  } catch (const CommandError& e) {
    // All refusals share one error, so a test can't tell from it which rule fired; that is why the
    // cases break one rule at a time. EXPECT is needed because the ASSERT macros can't be used in
    // a function that returns a value.
    EXPECT_EQ(e, CommandError::memory_invalid_input("Invalid context bundle"));
    return false;
  }
}

TEST(ContextBundle, TheEmptyProfileBundleHasItsKnownVersion) {
  // A literal digest pins the canonical form. The other tests compute the version with the code
  // under test, so they would still pass if that form changed, while versions already written down
  // would stop matching.
  const Json bundle{{"version", "cb1:d978b0fc094307fbc3432df7dcf78a731adfab87872a7295a59bf64cea9b6e65"},
                    {"content", profile_content()}};
  EXPECT_EQ(build_context_bundle(bundle).content.source_revision, "src-1");
  // The array forms of every record are the same bundle.
  const Json as_arrays = Json::array({bundle["version"], Json::array({"quiremark.context", 1, 1, "user_profile_context",
                                                                       Json::array({"user"}), "src-1", Json::array(),
                                                                       Json::array()})});
  // In array form the values stand in declaration order without names, and the scope shrinks to
  // one element because a user scope has no id. Equality of the built bundles covers the content
  // as well as the version.
  EXPECT_EQ(build_context_bundle(as_arrays), build_context_bundle(bundle));
}

TEST(ContextBundle, NodeComputesTheSameVersionForEscapedTexts) {
  const std::string tricky = "quote \" back \\ ctl \x01 slash / e \xc3\xa9 tab \t";
  const Json content = profile_content(Json::array({item("memory", "m/1", tricky), item("entity", "e\"1", "\xc3\xa9")}),
                                       Json::array({{{"kind", "memory"}, {"reason", "privacy"}, {"count", 3}}}));
  shell::testing::TempDir dir;
  const auto file = dir.path() / "content.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node opens the file.
  std::ofstream(file) << content.dump();
  const std::string script = R"(
const c = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));
const s = c.scope.kind === 'user' ? null : c.scope.id;
const a = [c.format, c.schemaVersion, c.recipeVersion, c.kind, c.scope.kind, s, c.sourceRevision,
  c.items.map(i => [i.kind, i.id, i.revision, i.label, i.text]), c.omissions.map(o => [o.kind, o.reason, o.count])];
process.stdout.write('cb1:' + require('crypto').createHash('sha256').update(JSON.stringify(a), 'utf8').digest('hex'));
)";
  ::setenv("QM_BUNDLE_SCRIPT", script.c_str(), 1);
  // The script travels in an environment variable and is expanded inside double quotes, so the
  // shell does not interpret the quotes and parentheses it contains. With -e there is no script
  // path in the arguments, which makes the file process.argv[1].
  FILE* p = ::popen(("node -e \"$QM_BUNDLE_SCRIPT\" " + file.string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string version;
  char buf[256];
  // A single read may return just part of the output, so the pieces are appended until fread gives
  // 0.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) version.append(buf, n);
  // The exit status is checked before the version is used, so a node that is absent or fails shows
  // up here and not as a refused bundle.
  ASSERT_EQ(::pclose(p), 0);
  // The build itself does the comparison, since it throws when the stated version is not the one
  // it computes. Reaching the expectation already means that node and this code agree.
  EXPECT_EQ(build_context_bundle(Json{{"version", version}, {"content", content}}).version, version);
}

TEST(ContextBundle, EachRuleOfTheBundle) {
  // Ids run m0, m1 and so on, so 513 items fail for their number and not for a repeated kind and
  // id.
  auto items_of = [](int n) {
    Json items = Json::array();
    for (int i = 0; i < n; ++i) items.push_back(item("memory", "m" + std::to_string(i)));
    return items;
  };
  // The kind changes with each step and the reason after every four, so indexes 0 to 11 give
  // twelve different pairs. Index 5, for example, is entity with spoiler. Index 12 is memory with
  // privacy again, but with count 2 instead of 1, which shows that a different count does not make
  // a pair distinct.
  auto omissions_of = [](int n) {
    const char* kinds[] = {"memory", "entity", "curated_profile", "derived_profile"};
    const char* reasons[] = {"privacy", "spoiler", "unavailable"};
    Json out = Json::array();
    for (int i = 0; i < n; ++i)
      out.push_back({{"kind", kinds[i % 4]}, {"reason", reasons[(i / 4) % 3]}, {"count", 1 + i / 12}});
    return out;
  };
  // The content is taken by value, so calls can be nested to replace several members and the
  // caller's content stays unchanged.
  auto with = [](Json content, const std::string& key, Json value) {
    content[key] = std::move(value);
    return content;
  };
  // The count is passed as Json and not as an int, so that values around 2^53 arrive whole.
  auto count_of = [&](Json count) {
    return profile_content(Json::array(), Json::array({{{"kind", "memory"}, {"reason", "spoiler"}, {"count", count}}}));
  };
  Json noted = item("memory", "m1");
  noted["note"] = "x";
  std::string label_257_astral;
  // Each round appends one character of four UTF-8 bytes that takes two UTF-16 units. The label
  // has 257 characters but 514 units, so a limit of 512 counted in characters would wrongly let it
  // through.
  for (int i = 0; i < 257; ++i) label_257_astral += "\xf0\x9f\x98\x80";
  Json long_label = item("memory", "m1");
  long_label["label"] = label_257_astral;
  Json label_512 = item("memory", "m1");
  // In plain ASCII, characters, bytes and units are the same number, so this label sits exactly on
  // the limit by each way of counting.
  label_512["label"] = std::string(512, 'x');

  struct Case {
    const char* rule;
    Json content;
    bool valid;
  };
  // Limits are tested on both sides where they have two, such as 512 and 513 items. The id with
  // NUL passes its length, 3, because a string built from the literal alone would end at the NUL
  // and become a valid "a".
  const std::vector<Case> cases{
      {"512 items", profile_content(items_of(512)), true},
      {"513 items", profile_content(items_of(513)), false},
      // Four source kinds and three reasons make twelve distinct omissions, the most a profile bundle
      // can hold; beyond them a pair repeats, and 25 is over the count limit as well.
      {"12 distinct omissions", profile_content(Json::array(), omissions_of(12)), true},
      {"one kind and reason twice", profile_content(Json::array(), omissions_of(13)), false},
      {"25 omissions", profile_content(Json::array(), omissions_of(25)), false},
      {"count 0", count_of(0), false},
      {"count 2^53 - 1", count_of(9007199254740991ULL), true},
      {"count 2^53", count_of(9007199254740992ULL), false},
      {"an undeclared member of an item", profile_content(Json::array({noted})), false},
      {"an undeclared member of the content", with(profile_content(), "note", "x"), false},
      {"one kind and id twice", profile_content(Json::array({item("memory", "a"), item("memory", "a")})), false},
      {"one id under two kinds", profile_content(Json::array({item("memory", "a"), item("entity", "a")})), true},
      {"a source kind the bundle kind does not take", profile_content(Json::array({item("annotation", "a")})), false},
      {"an unknown source kind", profile_content(Json::array({item("note", "a")})), false},
      {"an empty id", profile_content(Json::array({item("memory", "")})), false},
      {"an id with NUL", profile_content(Json::array({item("memory", std::string("a\0b", 3))})), false},
      {"an empty label and text", profile_content(Json::array({item("memory", "a", "")})), true},
      {"a label of 512 units", profile_content(Json::array({label_512})), true},
      {"a label of 514 units", profile_content(Json::array({long_label})), false},
      {"an empty source revision", with(profile_content(), "sourceRevision", ""), false},
      {"a book scope for the profile", with(profile_content(), "scope", {{"kind", "book"}, {"id", "b1"}}), false},
      {"an unknown bundle kind", with(profile_content(), "kind", "other_context"), false},
      {"reading intent with a book scope",
       with(with(profile_content(), "kind", "reading_intent_context"), "scope", {{"kind", "book"}, {"id", "b1"}}), true},
      {"insights with a conversation scope",
       with(with(profile_content(), "kind", "conversation_insights_context"), "scope",
            {{"kind", "conversation"}, {"id", "c1"}}),
       true},
      {"a book scope with an empty id",
       with(with(profile_content(), "kind", "book_memory_context"), "scope", {{"kind", "book"}, {"id", ""}}), false},
      {"schema version 2", with(profile_content(), "schemaVersion", 2), false},
      {"another format", with(profile_content(), "format", "quiremark.contexts"), false},
  };
  // Sealing gives each content a matching version, so a refusal can't come from the digest. The
  // rule text names the failing case, and the loop goes on to the rest after a failure.
  for (const Case& c : cases) EXPECT_EQ(accepted(sealed(c.content)), c.valid) << c.rule;
}

TEST(ContextBundle, TheStatedVersionMustBeTheLowerCaseDigestOfThisOrder) {
  const Json content = profile_content(Json::array({item("memory", "a"), item("memory", "b")}));
  Json bundle = sealed(content);
  EXPECT_TRUE(accepted(bundle));
  std::string upper = bundle["version"];
  // Starting at 4 skips the "cb1:" prefix, so the letters of the digest are the sole difference
  // from the accepted version.
  for (std::size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_FALSE(accepted(Json{{"version", upper}, {"content", content}}));
  Json reordered = content;
  std::swap(reordered["items"][0], reordered["items"][1]);
  // The items are the same but swapped, and the old version no longer fits: item order is part of
  // the digest. The next line shows that the new order is itself valid once it has its own
  // version.
  EXPECT_FALSE(accepted(Json{{"version", bundle["version"]}, {"content", reordered}}));
  EXPECT_TRUE(accepted(sealed(reordered)));
  // This changes the bundle in place, so it comes after the checks that still need the original.
  // The content and version still match; the extra member alone causes the refusal.
  bundle["extra"] = 1;
  EXPECT_FALSE(accepted(bundle));
}

TEST(ContextBundle, StoredContentReadsBackAsTheSameBundle) {
  const Json content = profile_content(Json::array({item("memory", "a", "x\ny")}),
                                       Json::array({{{"kind", "entity"}, {"reason", "unavailable"}, {"count", 2}}}));
  const Bundle built = build_context_bundle(sealed(content));
  // Parsing into nlohmann's default object sorts the members by name, so the stored order is lost
  // here. The rebuilt bundle must still match, since its version depends on the canonical array
  // and not on member order.
  const Json stored = json::parse_json(json::encode_json_text(built.content));
  EXPECT_EQ(build_context_bundle(Json{{"version", built.version}, {"content", stored}}), built);
  // Order is checked on the text itself because the parsed value can't show it. Sorted by name,
  // "items" would follow "format" in place of "schemaVersion".
  EXPECT_TRUE(json::encode_json_text(built.content).starts_with(R"({"format":"quiremark.context","schemaVersion":1,)"));
}

TEST(ContextBundle, StoredContentIsTheCompactObjectInDeclarationOrder) {
  // One content per scope kind, each with items and omissions; texts that need escaping and a count
  // beyond 32 bits.
  const std::string tricky = "q \" b \\ c \x01 \xc3\xa9 \n";
  struct Case {
    const char* scope;
    Content content;
    std::string_view stored;
  };
  const Case cases[] = {
      {"user",
       Content{"quiremark.context", 1, 1, "user_profile_context", UserScope{}, "src-1",
               {Item{"memory", "m1", "r1", "l1", tricky}, Item{"entity", "e1", "r2", "", ""}},
               {Omission{"memory", "privacy", 9007199254740991ULL}}},
       R"({"format":"quiremark.context","schemaVersion":1,"recipeVersion":1,"kind":"user_profile_context",)"
       R"("scope":{"kind":"user"},"sourceRevision":"src-1","items":[{"kind":"memory","id":"m1","revision":"r1",)"
       R"("label":"l1","text":"q \" b \\ c \u0001 )"
       "\xc3\xa9"
       R"( \n"},{"kind":"entity","id":"e1","revision":"r2","label":"","text":""}],)"
       R"("omissions":[{"kind":"memory","reason":"privacy","count":9007199254740991}]})"},
      {"book",
       Content{"quiremark.context", 1, 1, "book_memory_context", BookScope{"b/1"}, "s",
               {Item{"annotation", "a1", "r", "l", "t"}},
               {Omission{"chapter_digest", "spoiler", 2}, Omission{"memory", "unavailable", 1}}},
       R"({"format":"quiremark.context","schemaVersion":1,"recipeVersion":1,"kind":"book_memory_context",)"
       R"("scope":{"kind":"book","id":"b/1"},"sourceRevision":"s","items":[{"kind":"annotation","id":"a1",)"
       R"("revision":"r","label":"l","text":"t"}],"omissions":[{"kind":"chapter_digest","reason":"spoiler",)"
       R"("count":2},{"kind":"memory","reason":"unavailable","count":1}]})"},
      {"conversation",
       Content{"quiremark.context", 1, 1, "conversation_insights_context", ConversationScope{"c\"1"}, "s",
               {Item{"conversation_insight", "i1", "r", "l", "t"}},
               {Omission{"memory", "privacy", 4294967296ULL}}},
       R"({"format":"quiremark.context","schemaVersion":1,"recipeVersion":1,)"
       R"("kind":"conversation_insights_context","scope":{"kind":"conversation","id":"c\"1"},"sourceRevision":"s",)"
       R"("items":[{"kind":"conversation_insight","id":"i1","revision":"r","label":"l","text":"t"}],)"
       R"("omissions":[{"kind":"memory","reason":"privacy","count":4294967296}]})"},
  };
  // The contents are encoded directly, without a version or validation, so a failure here points
  // at the encoder.
  for (const Case& c : cases) EXPECT_EQ(json::encode_json_text(c.content), c.stored) << c.scope;
}

TEST(ContextBundle, ResourceBytesAllowOnlyWhiteSpaceAfterTheBundle) {
  const std::string text = sealed(profile_content()).dump();
  auto check = [](const std::string& bytes) {
    try {
      // The span borrows the string's bytes, which live in the caller until the call returns.
      validate_context_bundle_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      return true;
    } catch (const CommandError& e) {
      EXPECT_EQ(e, CommandError::memory_invalid_input("Invalid context bundle"));
      return false;
    }
  };
  EXPECT_TRUE(check(text));
  EXPECT_TRUE(check(text + " \n\t"));
  EXPECT_FALSE(check(text + " x"));
  // A second complete bundle is refused just like stray text: the bytes must hold one value.
  EXPECT_FALSE(check(text + text));
  // Broken JSON must give the same CommandError as a broken rule, not an exception from the
  // parser.
  EXPECT_FALSE(check("{"));
}

}  // namespace
}  // namespace qm::assistant
