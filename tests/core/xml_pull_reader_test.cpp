// The XML pull reader: the events of a document that uses every construct, a table of damaged markup with
// the error each gives, attribute walks, and the reference helpers.
#include "core/xml_pull_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::xml {
namespace {

// One line per event: kind, then name and content where the kind has them.
std::string describe(const Event& e) {
  switch (e.kind) {
    case EventKind::start_tag: return "start " + std::string(e.name) + " [" + std::string(e.content) + "]";
    case EventKind::end_tag: return "end " + std::string(e.name);
    case EventKind::empty_tag: return "empty " + std::string(e.name) + " [" + std::string(e.content) + "]";
    case EventKind::text: return "text " + std::string(e.content);
    case EventKind::cdata: return "cdata " + std::string(e.content);
    case EventKind::entity_ref: return "ref " + std::string(e.name);
    case EventKind::comment: return "comment " + std::string(e.content);
    case EventKind::processing_instruction: return "pi " + std::string(e.name) + " " + std::string(e.content);
    case EventKind::declaration: return "decl " + std::string(e.content);
    case EventKind::doctype: return "doctype " + std::string(e.content);
    case EventKind::end_of_document: return "eof";
  }
  return "?";
}

// Every event up to the end, or the error text as the last line.
std::vector<std::string> events_of(std::string_view doc) {
  PullReader reader(doc);
  std::vector<std::string> out;
  while (true) {
    auto e = reader.next();
    if (!e) {
      out.push_back("error " + e.error());
      return out;
    }
    out.push_back(describe(*e));
    if (e->kind == EventKind::end_of_document) return out;
  }
}

TEST(XmlPullReader, ReportsEveryConstructInDocumentOrder) {
  const std::string_view doc =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<!DOCTYPE html [ <!ENTITY x \"a>b\"> ]>"
      "<!-- note --><?style sheet?>"
      "<dc:root a=\"1>2\" b='x'>Tom &amp; Jerry&#233;<![CDATA[<raw>&]]><br/><img src=\"a.png\" /></dc:root >";
  EXPECT_EQ(events_of(doc), (std::vector<std::string>{
                                "decl version=\"1.0\" encoding=\"utf-8\"",
                                "text \n",
                                "doctype html [ <!ENTITY x \"a>b\"> ]",
                                "comment  note ",
                                "pi style sheet",
                                "start dc:root [ a=\"1>2\" b='x']",
                                "text Tom ",
                                "ref amp",
                                "text  Jerry",
                                "ref #233",
                                "cdata <raw>&",
                                "empty br []",
                                "empty img [ src=\"a.png\" ]",
                                "end dc:root",
                                "eof",
                            }));
}

TEST(XmlPullReader, EndOfDocumentRepeatsAndOpenElementsAtTheEndAreNoError) {
  PullReader reader("<a><b>text");
  std::vector<EventKind> kinds;
  for (int i = 0; i < 5; ++i) kinds.push_back(reader.next().value().kind);
  EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::start_tag, EventKind::start_tag, EventKind::text,
                                           EventKind::end_of_document, EventKind::end_of_document}));
}

TEST(XmlPullReader, DamagedMarkupFailsWithAPositionedText) {
  struct Case {
    std::string_view name, doc, error;
  } cases[] = {
      {"mismatched end tag", "<a>\n <b></c>",
       "XML error at line 2, column 5: end tag </c> does not match the start tag <b>"},
      {"end tag without start", "x</a>", "XML error at line 1, column 2: end tag </a> has no start tag"},
      {"unclosed start tag", "<a href=\"x", "XML error at line 1, column 1: start tag is not closed"},
      {"start tag cut by another", "<a <b>", "XML error at line 1, column 1: start tag is not closed before the next \"<\""},
      {"no element name", "< a>", "XML error at line 1, column 1: malformed start tag: no element name"},
      {"junk after name", "<a=b>", "XML error at line 1, column 1: malformed start tag <a>"},
      {"unclosed end tag", "<a></a", "XML error at line 1, column 4: end tag is not closed"},
      {"unclosed comment", "<!-- x", "XML error at line 1, column 1: comment is not closed"},
      {"unclosed cdata", "<a><![CDATA[x", "XML error at line 1, column 4: CDATA section is not closed"},
      {"unclosed pi", "<?xml x", "XML error at line 1, column 1: processing instruction is not closed"},
      {"pi without target", "<? x?>", "XML error at line 1, column 1: processing instruction has no target"},
      {"unclosed doctype", "<!DOCTYPE a [ > ", "XML error at line 1, column 1: document type declaration is not closed"},
      {"unknown declaration", "<!ELEMENT a>", "XML error at line 1, column 1: unknown markup declaration after \"<!\""},
      {"bare ampersand", "AT&T rocks", "XML error at line 1, column 3: \"&\" is not followed by a reference name and \";\""},
      {"empty reference", "a&;", "XML error at line 1, column 2: \"&\" is not followed by a reference name and \";\""},
      {"column counts characters", "\xC3\xA9\xC3\xA9&", "XML error at line 1, column 3: \"&\" is not followed by a reference name and \";\""},
  };
  for (const auto& c : cases) {
    const auto events = events_of(c.doc);
    EXPECT_EQ(events.back(), "error " + std::string(c.error)) << c.name;
  }
}

TEST(XmlPullReader, AnErrorIsStickyAndNothingAfterTheStopPointIsSeen) {
  PullReader reader("<a>x</b>");
  ASSERT_TRUE(reader.next());
  ASSERT_TRUE(reader.next());
  const auto first = reader.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(reader.next().error(), first.error());

  // A caller that stops after the title never meets the broken markup behind it.
  PullReader early("<t>Dune</t><<<&&&</x>");
  EXPECT_EQ(describe(*early.next()), "start t []");
  EXPECT_EQ(describe(*early.next()), "text Dune");
  EXPECT_EQ(describe(*early.next()), "end t");
}

std::vector<std::string> attributes_of(std::string_view doc) {
  PullReader reader(doc);
  const Event tag = reader.next().value();
  AttributeReader attributes(tag);
  std::vector<std::string> out;
  while (auto a = attributes.next()) {
    if (*a) out.push_back(std::string((*a)->name) + "=" + std::string((*a)->raw_value));
    else out.push_back("error " + a->error());
  }
  return out;
}

TEST(XmlAttributes, WalkInDocumentOrderAndKeepGoingAfterABadOne) {
  EXPECT_EQ(attributes_of("<i id=\"c\" xlink:href='a&amp;b.png'\n media-type = \"image/png\"/>"),
            (std::vector<std::string>{"id=c", "xlink:href=a&amp;b.png", "media-type=image/png"}));
  EXPECT_EQ(attributes_of("<i a=\"1\" a=\"2\" b=\"3\">"),
            (std::vector<std::string>{"a=1", "error malformed attribute list: attribute \"a\" is repeated", "b=3"}));
  EXPECT_EQ(attributes_of("<i flag b=\"3\">"),
            (std::vector<std::string>{"error malformed attribute list: attribute \"flag\" has no value", "b=3"}));
  EXPECT_EQ(attributes_of("<i a=1 b=\"3\">"),
            (std::vector<std::string>{"error malformed attribute list: the value of attribute \"a\" is not quoted",
                                      "b=3"}));
  EXPECT_EQ(attributes_of("<i =\"1\" b=\"3\">"),
            (std::vector<std::string>{"error malformed attribute list: bad attribute name near \"=\"1\"\"", "b=3"}));
  EXPECT_EQ(attributes_of("<i/>"), std::vector<std::string>{});
}

// A tag of `count` attributes "a0" … named in order, with the names `extra` appended after them.
std::string long_tag(int count, const std::vector<std::string>& extra) {
  std::string doc = "<i";
  for (int i = 0; i < count; ++i) doc += " a" + std::to_string(i) + "=\"v\"";
  for (const std::string& name : extra) doc += " " + name + "=\"x\"";
  return doc + "/>";
}

TEST(XmlAttributes, RepeatsAreFoundInLongListsAtTheRepeatAndOnlyThere) {
  // Short lists are searched one by one and long ones through a set; the answer is the same on both
  // sides of that change and across it.
  struct Case {
    const char* what;
    int count;
    std::vector<std::string> extra;
    std::vector<std::string> repeated;  // the names reported as repeated, in order
  } cases[] = {
      {"a repeat inside a short list", 5, {"a2"}, {"a2"}},
      {"a repeat of a short-list name once the list is long", 40, {"a3"}, {"a3"}},
      {"a repeat of a long-list name", 40, {"a39", "a30"}, {"a39", "a30"}},
      {"the same name three times", 30, {"a7", "a7"}, {"a7", "a7"}},
      {"prefixes make names different", 30, {"x:a1", "y:a1", "x:a1"}, {"x:a1"}},
      {"no repeat among 100,000", 100'000, {"b"}, {}},
      {"the last of 100,000 repeats the first", 100'000, {"a0"}, {"a0"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> walked = attributes_of(long_tag(c.count, c.extra));
    ASSERT_EQ(walked.size(), static_cast<std::size_t>(c.count) + c.extra.size()) << c.what;
    std::vector<std::string> repeated;
    for (std::size_t i = 0; i < walked.size(); ++i) {
      if (!walked[i].starts_with("error ")) continue;
      EXPECT_GE(i, static_cast<std::size_t>(c.count)) << c.what << ": only an appended name can repeat";
      const std::size_t open = walked[i].find('"') + 1;
      repeated.push_back(walked[i].substr(open, walked[i].find('"', open) - open));
      EXPECT_EQ(walked[i], "error malformed attribute list: attribute \"" + repeated.back() + "\" is repeated");
    }
    EXPECT_EQ(repeated, c.repeated) << c.what;
  }
}

TEST(XmlAttributes, LocalNameIsThePartAfterTheFirstColon) {
  EXPECT_EQ(local_name("dc:title"), "title");
  EXPECT_EQ(local_name("title"), "title");
  EXPECT_EQ(local_name("a:b:c"), "b:c");
  EXPECT_EQ(local_name(":x"), "x");
}

TEST(XmlReferences, UnescapeResolvesPredefinedAndNumericReferencesOnly) {
  struct Case {
    std::string_view raw;
    std::optional<std::string_view> value;  // nothing: an error
  } cases[] = {
      {"plain", "plain"},
      {"a&lt;b&gt;c&amp;d&apos;e&quot;f", "a<b>c&d'e\"f"},
      {"caf&#233; &#x1F600;", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"&nbsp;", std::nullopt},
      {"a & b", std::nullopt},
      {"&#0;", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = unescape(c.raw);
    if (c.value) EXPECT_EQ(got.value(), *c.value) << c.raw;
    else EXPECT_FALSE(got) << c.raw;
  }
  EXPECT_EQ(unescape("&nbsp;").error(), "malformed attribute value: unknown entity &nbsp;");
}

TEST(XmlReferences, CharacterReferencesAcceptOnlyScalarValues) {
  struct Case {
    std::string_view name;
    std::optional<char32_t> value;
  } cases[] = {
      {"#65", U'A'},          {"#x41", U'A'},        {"#xe9", U'\u00e9'},  {"#x10FFFF", U'\U0010FFFF'},
      {"#x110000", std::nullopt}, {"#xD800", std::nullopt}, {"#0", std::nullopt}, {"#", std::nullopt},
      {"#x", std::nullopt},   {"#X41", std::nullopt}, {"#12a", std::nullopt}, {"#999999999999", std::nullopt},
      {"amp", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = character_reference(c.name);
    if (c.value) EXPECT_EQ(got.value(), *c.value) << c.name;
    else EXPECT_EQ(got.error(), "invalid character reference &" + std::string(c.name) + ";") << c.name;
  }
  EXPECT_EQ(predefined_entity("quot"), '"');
  EXPECT_EQ(predefined_entity("nbsp"), std::nullopt);
}

}  // namespace
}  // namespace qm::xml
