/*
 * Checks how books and collections are read from JSON and written back, down to the exact error
 * texts. Both types can come as an object, where unknown members are ignored, or as an array in
 * declaration order, where surplus elements are refused. The decoding tests take a valid value,
 * change it and compare the outcome. The writing tests compare whole strings, which fixes the
 * order of the keys and the number format as well.
 */
#include "library/library_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/command_args.h"
#include "json/decode_error.h"
#include "json/value.h"

namespace qm::library {
namespace {

using Json = nlohmann::json;

// The ten required members.
Json minimal_book() {
  // Each caller receives its own copy to change. The array form counts 22 elements, so the other
  // twelve have a default or may be empty.
  return Json::parse(R"({"id":"b1","title":"T","author":"A","format":"epub","fileName":"t.epub","fileSize":12,)"
                     R"("createdAt":"c","updatedAt":"u","progressPercent":0,"readingStatus":"unread"})");
}

// Turns the outcome into text, with "no error" for success, so a table can hold accepted and
// refused values side by side. Exceptions of other types pass through and fail the test.
std::string decode_error(const Json& value) {
  try {
    decode_library_book_object(value);
  } catch (const json::DecodeError& e) {
    return e.text();
  }
  return "no error";
}

std::string collection_error(const Json& value) {
  try {
    decode_collection_object(value);
  } catch (const json::DecodeError& e) {
    return e.text();
  }
  return "no error";
}

TEST(LibraryRecords, RequiredMembersAloneTakeTheDefaults) {
  const LibraryBook b = decode_library_book_object(minimal_book());
  EXPECT_EQ(b.mime_type, "");
  EXPECT_EQ(b.cover_status, "unchecked");
  EXPECT_FALSE(b.cover_local);
  // progress is a JSON value, not an optional, so its absence shows as JSON null.
  EXPECT_TRUE(b.progress.is_null());
  EXPECT_EQ(b.cover_blob_key, std::nullopt);
  EXPECT_EQ(b.cover_version, std::nullopt);
  EXPECT_EQ(b.cover_url, std::nullopt);
  EXPECT_EQ(b.last_opened_at, std::nullopt);
  EXPECT_EQ(b.starred, std::nullopt);
  EXPECT_EQ(b.collection_id, std::nullopt);
  EXPECT_EQ(b.narrativity, std::nullopt);
  EXPECT_EQ(b.spoiler_sensitive, std::nullopt);
  EXPECT_EQ(b.file_size, 12);
}

TEST(LibraryRecords, ObjectFormValueRules) {
  // Several rules for null meet in this table. An optional member accepts it. A defaulted one,
  // such as mimeType, may be left out but refuses null. progress takes any JSON value, null
  // included.
  struct Case {
    const char* rule;
    const char* member;
    Json value;
    std::string error;  // "no error" when accepted
  } cases[] = {
      {"optional text takes null", "coverBlobKey", nullptr, "no error"},
      {"optional boolean takes null", "starred", nullptr, "no error"},
      {"optional boolean takes null", "spoilerSensitive", nullptr, "no error"},
      {"defaulted text refuses null", "mimeType", nullptr, "invalid type: null, expected a string"},
      {"defaulted text refuses null", "coverStatus", nullptr, "invalid type: null, expected a string"},
      {"defaulted boolean refuses null", "coverLocal", nullptr, "invalid type: null, expected a boolean"},
      {"progress takes null", "progress", nullptr, "no error"},
      {"progress takes any value", "progress", Json::parse(R"([1,"x",{"a":null}])"), "no error"},
      {"an integer percent is a float", "progressPercent", 50, "no error"},
      {"a negative integer percent", "progressPercent", -1, "no error"},
      {"a text percent", "progressPercent", "50", "invalid type: string \"50\", expected f64"},
      {"a null percent", "progressPercent", nullptr, "invalid type: null, expected f64"},
      {"zero size", "fileSize", 0, "no error"},
      {"negative size", "fileSize", -1, "no error"},
      {"a size with a fraction", "fileSize", 1.5, "invalid type: floating point `1.5`, expected i64"},
      {"a size above the signed range", "fileSize", std::numeric_limits<std::uint64_t>::max(),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"a text title", "title", 7, "invalid type: integer `7`, expected a string"},
      {"an empty id", "id", "", "no error"},
      {"a name that differs in case is ignored", "Title", 7, "no error"},
      {"an undeclared member is ignored", "extra", Json::object(), "no error"},
  };
  for (const Case& c : cases) {
    Json book = minimal_book();
    // Replaces the member or adds it, so one table serves required, optional and unknown names.
    book[c.member] = c.value;
    EXPECT_EQ(decode_error(book), c.error) << c.rule << " (" << c.member << ")";
  }

  Json progress = minimal_book();
  progress["progress"] = Json::parse(R"({"cfi":"/6/4","percent":0.5})");
  EXPECT_TRUE(json::value_equal(decode_library_book_object(progress).progress, progress["progress"]));
  // The integer 50 has to arrive as the floating point 50.0.
  EXPECT_EQ(decode_library_book_object([] {
              Json b = minimal_book();
              b["progressPercent"] = 50;
              return b;
            }())
                .progress_percent,
            50.0);
}

TEST(LibraryRecords, MissingMembersAreReportedInDeclarationOrder) {
  Json book = minimal_book();
  book.erase("fileSize");
  book.erase("readingStatus");
  EXPECT_EQ(decode_error(book), "missing field `fileSize`");
  Json two = minimal_book();
  two.erase("title");
  two.erase("readingStatus");
  EXPECT_EQ(decode_error(two), "missing field `title`");
  // id is missing and title is wrong, and the type error wins: members that are present are
  // checked first, and gaps are reported only afterwards.
  Json wrong_before_missing = minimal_book();
  wrong_before_missing.erase("id");
  wrong_before_missing["title"] = 7;
  EXPECT_EQ(decode_error(wrong_before_missing), "invalid type: integer `7`, expected a string");
}

TEST(LibraryRecords, ArrayFormLengths) {
  const Json full = Json::parse(R"(["b1","T","A","epub","t.epub","application/epub+zip",12,"ready","cover:b1",true,)"
                                R"("v",null,"c","u",null,25.5,"reading",{"cfi":"x"},true,"c1","narrative",false])");
  const LibraryBook b = decode_library_book_object(full);
  EXPECT_EQ(b.mime_type, "application/epub+zip");
  EXPECT_EQ(b.cover_blob_key, "cover:b1");
  EXPECT_EQ(b.spoiler_sensitive, false);
  EXPECT_EQ(b.collection_id, "c1");

  // Keeps elements 0 to 16, ending with readingStatus, the last one without a default; the five
  // after it are filled in.
  Json seventeen = full;
  seventeen.erase(seventeen.begin() + 17, seventeen.end());
  const LibraryBook short_book = decode_library_book_object(seventeen);
  EXPECT_TRUE(short_book.progress.is_null());
  EXPECT_EQ(short_book.starred, std::nullopt);
  EXPECT_EQ(short_book.spoiler_sensitive, std::nullopt);

  // Each short array fails at the first missing element that has no default.
  const std::pair<std::size_t, std::string> cut[] = {
      {0, "0"}, {4, "4"}, {5, "6"}, {6, "6"}, {7, "12"}, {9, "12"}, {12, "12"}, {13, "13"}, {14, "15"}, {15, "15"}, {16, "16"}};
  // position is the index where decoding stops, which is not always the length. With 7 elements,
  // the missing ones from 7 to 11 have defaults, so it stops at 12, createdAt. With 14,
  // lastOpenedAt at 14 may be absent, so it stops at 15, progressPercent.
  for (const auto& [length, position] : cut) {
    Json arr = full;
    arr.erase(arr.begin() + static_cast<long>(length), arr.end());
    EXPECT_EQ(decode_error(arr), "invalid length " + position + ", expected struct LibraryBook with 22 elements")
        << length;
  }
  Json long_arr = full;
  long_arr.push_back(1);
  EXPECT_EQ(decode_error(long_arr), "invalid length 23, expected fewer elements in array");
  // Index 9 is coverLocal: as in the object form, its default covers absence, not null.
  Json null_cover_local = full;
  null_cover_local[9] = nullptr;
  EXPECT_EQ(decode_error(null_cover_local), "invalid type: null, expected a boolean");
}

TEST(LibraryRecords, CollectionForms) {
  // The extra x is ignored in an object, whereas a fourth element in the array form is refused
  // below.
  EXPECT_EQ(decode_collection_object(Json::parse(R"({"id":"c","name":"N","createdAt":"t","x":1})")),
            (Collection{"c", "N", "t"}));
  EXPECT_EQ(decode_collection_object(Json::parse(R"(["c","N","t"])")), (Collection{"c", "N", "t"}));
  EXPECT_EQ(collection_error(Json::parse(R"({"id":"c","name":null,"createdAt":"t"})")),
            "invalid type: null, expected a string");
  EXPECT_EQ(collection_error(Json::parse(R"({"id":"c","name":"N"})")), "missing field `createdAt`");
  EXPECT_EQ(collection_error(Json::parse(R"(["c","N"])")),
            "invalid length 2, expected struct Collection with 3 elements");
  EXPECT_EQ(collection_error(Json::parse(R"(["c","N","t","x"])")),
            "invalid length 4, expected fewer elements in array");
}

TEST(LibraryRecords, ArgumentsThatAreNeitherObjectNorArray) {
  // Both values are of the wrong kind as a whole, so the error names the struct and not the type
  // of a member. Going through CommandArgs also shows that the argument and command names are put
  // in front.
  const Json payload = Json::parse(R"({"book":"text","collection":5})");
  const json::CommandArgs book_args("library_put_book", payload);
  try {
    book_args.required<LibraryBook>("book");
    // Without this line the test would pass if nothing were thrown.
    ADD_FAILURE() << "accepted";
  } catch (const json::InvalidArgs& e) {
    EXPECT_EQ(e.text(),
              "invalid args `book` for command `library_put_book`: invalid type: string \"text\", expected struct "
              "LibraryBook");
  }
  const json::CommandArgs collection_args("library_put_collection", payload);
  try {
    collection_args.required<Collection>("collection");
    ADD_FAILURE() << "accepted";
  } catch (const json::InvalidArgs& e) {
    EXPECT_EQ(e.text(),
              "invalid args `collection` for command `library_put_collection`: invalid type: integer `5`, expected "
              "struct Collection");
  }
}

TEST(LibraryRecords, WrittenBookHas21KeysAndNoCoverUrl) {
  LibraryBook b = decode_library_book_object(minimal_book());
  // Filled in so that the test can show the key is left out even when the field has a value.
  b.cover_url = "data:image/png;base64,AAAA";
  // The keys are given as z, a and written as a, z, because the JSON library's default object type
  // sorts them. 1.0 keeps its fraction and 2 stays an integer.
  b.progress = Json::parse(R"({"z":1,"a":[1.0,2]})");
  EXPECT_EQ(encode_library_book_json(b),
            R"({"id":"b1","title":"T","author":"A","format":"epub","fileName":"t.epub","mimeType":"","fileSize":12,)"
            R"("coverStatus":"unchecked","coverBlobKey":null,"coverLocal":false,"coverVersion":null,"createdAt":"c",)"
            R"("updatedAt":"u","lastOpenedAt":null,"progressPercent":0.0,"readingStatus":"unread",)"
            R"("progress":{"a":[1.0,2],"z":1},"starred":null,"collectionId":null,"narrativity":null,)"
            R"("spoilerSensitive":null})");
  EXPECT_EQ(Json::parse(encode_library_book_json(b)).size(), 21u);
  // JSON has no infinity, so the number is written as null.
  b.progress_percent = std::numeric_limits<double>::infinity();
  EXPECT_NE(encode_library_book_json(b).find(R"("progressPercent":null)"), std::string::npos);
  EXPECT_EQ(encode_library_book_json(std::nullopt), "null");
  EXPECT_EQ(encode_library_books_json({}), "[]");
  const std::string one = encode_library_book_json(b);
  EXPECT_EQ(encode_library_books_json({b, b}), "[" + one + "," + one + "]");
}

TEST(LibraryRecords, CollectionsAndDuplicateGroupsAsJson) {
  EXPECT_EQ(encode_collections_json({{"c1", "Shelf", "t1"}, {"c2", "Other", "t2"}}),
            R"([{"id":"c1","name":"Shelf","createdAt":"t1"},{"id":"c2","name":"Other","createdAt":"t2"}])");
  EXPECT_EQ(encode_collections_json({}), "[]");
  // Each group becomes an inner array, and both the groups and the books in them keep the order
  // given.
  EXPECT_EQ(encode_duplicate_book_groups_json({{{"a", "1"}, {"b", "2"}}, {{"c", "3"}, {"d", "4"}}}),
            R"([[{"id":"a","createdAt":"1"},{"id":"b","createdAt":"2"}],[{"id":"c","createdAt":"3"},)"
            R"({"id":"d","createdAt":"4"}]])");
  EXPECT_EQ(encode_duplicate_book_groups_json({}), "[]");
}

}  // namespace
}  // namespace qm::library
