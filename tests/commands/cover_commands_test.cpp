// The cover commands and the cover scheme in one process: calls through the dispatch table and the
// storage executor on a real database and blob folder, scheme requests answered by the handler the
// shell calls, and the web image cache commands on the test app's local data folder.
#include "commands/cover_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "app/dispatch_table.h"
#include "core/files.h"
#include "core/sha256.h"
#include "covers/image_decoder.h"
#include "library/book_id.h"
#include "support/log_capture.h"
#include "support/shell_test_support.h"
#include "support/storage_test_app.h"
#include "support/test_images.h"
#include "support/test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::Bytes;
using shell::SchemeResponse;

using testing_support::bytes_of;

// GoogleTest builds a new fixture object for each test, so books and blobs are set up inside the
// test that needs them.
struct CoverCommands : ::testing::Test, shell::testing::StorageTestApp {
  // For commands that take raw bytes and headers; commands with JSON arguments go through call().
  shell::Reply raw_call(std::string cmd, shell::Headers headers, Bytes body) {
    shell::InvokeRequest r = shell::testing::call(std::move(cmd));
    r.headers = std::move(headers);
    r.body = std::move(body);
    return shell::testing::dispatch(app, std::move(r));
  }
  // The id header is sent in mixed case while other tests write it in lower case, so both
  // spellings have to work. Without a type the header is left out altogether, which is not the
  // same as sending it empty. The reply comes back as text such as "ok null" or "error internal
  // ...".
  std::string put_cover(std::string_view book_id, Bytes body, std::optional<std::string> mime = std::nullopt) {
    shell::Headers headers{{"X-Book-Id", std::string(book_id)}};
    if (mime) headers.emplace_back("x-blob-mime", *mime);
    return shell::testing::shown(raw_call("library_put_cover", std::move(headers), std::move(body)));
  }
  void insert_book(std::string_view id, std::string_view status, std::string_view key,
                   std::string_view updated_at = "2024-01-01") {
    // The values are pasted into the SQL between quotes, so they must not contain a quote
    // themselves. An empty key is stored as NULL, not as an empty string.
    exec(fmt::format("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at, "
                     "cover_status, cover_blob_key) VALUES ('{0}', 'T', 'A', 'epub', 'f', 1, 'c', '{1}', '{2}', {3})",
                     id, updated_at, status, key.empty() ? "NULL" : fmt::format("'{}'", key)));
  }
  // A ready book whose cover blob holds `bytes` recorded with `mime` (NULL for none).
  void ready_book_with_cover(std::string_view id, const Bytes& bytes, std::string_view mime_sql) {
    // The blob goes in through its command, so that both the file and its row exist, and only then
    // is the type overwritten. mime_sql is an SQL expression: a text type needs its own quotes, as
    // in 'image/png', and NULL has none. A failed ASSERT leaves only this helper, not the calling
    // test.
    const std::string key = fmt::format("cover:{}", id);
    const auto r = raw_call("put_blob", {{"x-blob-key", key}}, bytes);
    ASSERT_TRUE(std::holds_alternative<shell::OkJson>(r)) << shell::testing::shown(r);
    exec(fmt::format("UPDATE blob_objects SET mime_type = {} WHERE key = '{}'", mime_sql, key));
    insert_book(id, "ready", key);
  }
  // Calls the handler directly with a request that has nothing but a URI.
  SchemeResponse serve(std::string uri) {
    shell::SchemeRequest request;
    request.uri = std::move(uri);
    return serve_cover_scheme_request(app, request);
  }
};

// The header of a 404 is compared as a whole, so a not-found answer must not carry a content type
// or a cache rule.
const shell::Headers kNotFoundHeaders = {{"access-control-allow-origin", "*"}};

// The comparison covers the order of the headers too; the two additional ones of an SVG are
// appended behind these.
shell::Headers found_headers(std::string type) {
  return {{"access-control-allow-origin", "*"},
          {"content-type", std::move(type)},
          {"cache-control", "public, max-age=31536000, immutable"}};
}

TEST_F(CoverCommands, ALargePngIsStoredAsA600x900Jpeg) {
  // 2000 by 3000 has the same 2:3 proportion as 600 by 900, so scaling by 0.3 fills the target
  // size exactly and nothing is cropped or distorted.
  const Bytes png = covers::testing::encode_png(covers::testing::noise_image(2000, 3000));
  const std::string reply = put_cover("b1", png, "image/png");
  ASSERT_TRUE(reply.starts_with("ok ")) << reply;
  // Drops the leading "ok " to leave the JSON receipt.
  const Json receipt = Json::parse(reply.substr(3));
  EXPECT_EQ(receipt.size(), 2u);
  EXPECT_EQ(receipt["coverBlobKey"], "cover:b1");
  // The colon of the key is percent-encoded in the file name, so cover:b1 is stored as cover%3Ab1.
  const std::filesystem::path file = data_dir.path() / "blobs" / "cover%3Ab1";
  const std::string stored = read_file(file);
  const Bytes stored_bytes(stored.begin(), stored.end());
  // The receipt's hash is that of the stored JPEG and not of the uploaded PNG, so a client cannot
  // work it out from what it sent.
  EXPECT_EQ(receipt["sha256"], Sha256().update(stored_bytes).finish_hex());
  EXPECT_NE(receipt["sha256"], Sha256().update(png).finish_hex());
  const auto decoded = covers::decode_jpeg(stored_bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 600u);
  EXPECT_EQ(decoded->height, 900u);
  // The books row is not touched; the next library_put_book adopts the live blob.
  EXPECT_EQ(call("library_get_book", R"({"id":"b1"})"), "ok null");

  // A second upload replaces the file under the same key.
  const Bytes small = covers::testing::encode_png(covers::testing::solid_image(200, 300, {1, 2, 3, 255}));
  // No type is sent this time, and at 200 by 300 the PNG is stored byte for byte: the hash in the
  // receipt is that of the upload itself.
  const Json second = Json::parse(put_cover("b1", small).substr(3));
  EXPECT_EQ(second["coverBlobKey"], "cover:b1");
  EXPECT_EQ(second["sha256"], Sha256().update(small).finish_hex());
  EXPECT_EQ(read_file(file).size(), small.size());
}

TEST_F(CoverCommands, UnusableUploadsAnswerNullAndStoreNothing) {
  // The rule text is printed on failure to tell which case went wrong.
  struct Case {
    std::string rule;
    Bytes body;
    std::optional<std::string> mime;
  };
  // A cover that cannot be used is an ordinary outcome and is answered with null, not with an
  // error. 1'048'577 is 1024 times 1024 plus one, the first size over the SVG limit.
  const std::vector<Case> cases = {
      {"empty body", {}, "image/png"},
      {"plain text declared as an image", bytes_of("hello"), "image/png"},
      {"plain text without a type", bytes_of("hello"), std::nullopt},
      {"an SVG over 1 MiB", Bytes(1'048'577, ' '), "image/svg+xml"},
  };
  for (const Case& c : cases) EXPECT_EQ(put_cover("b1", c.body, c.mime), "ok null") << c.rule;
  // Has to be checked before the small SVG below is stored, since that upload uses the same book
  // id.
  EXPECT_FALSE(std::filesystem::exists(data_dir.path() / "blobs" / "cover%3Ab1"));
  // A small SVG is kept as it came.
  const Bytes svg = bytes_of("<svg xmlns='http://www.w3.org/2000/svg'/>");
  // The doubled braces are how fmt writes a literal brace.
  EXPECT_EQ(put_cover("b1", svg, "image/svg+xml"),
            fmt::format(R"(ok {{"coverBlobKey":"cover:b1","sha256":"{}"}})", Sha256().update(svg).finish_hex()));
}

TEST_F(CoverCommands, HeadersAndBodyAreCheckedBeforeAnyImageWork) {
  // A usable image, so the refusals below are due to the headers and not to the body.
  const Bytes png = covers::testing::encode_png(covers::testing::solid_image(200, 300, {1, 2, 3, 255}));
  EXPECT_EQ(shell::testing::shown(raw_call("library_put_cover", {}, png)),
            "error internal library_put_cover: missing x-book-id header");
  // A control character makes the header value unreadable, which is reported as a missing header;
  // the values below are readable but break the id rule, which is reported as invalid.
  EXPECT_EQ(shell::testing::shown(raw_call("library_put_cover", {{"x-book-id", "b\x01"}}, png)),
            "error internal library_put_cover: missing x-book-id header");
  const std::string invalid = "error internal library_put_cover: invalid x-book-id header";
  EXPECT_EQ(put_cover("", png), invalid);
  EXPECT_EQ(put_cover(" \t ", png), invalid);
  EXPECT_EQ(put_cover(std::string(257, 'a'), png), invalid);
  // 256 units meet the rule (the cover's file name is then too long for the file system, a later error).
  EXPECT_NE(put_cover(std::string(256, 'a'), png), invalid);
  // Length is counted in UTF-16 units, not in bytes or characters: 128 of these emoji are 256
  // units and just fit, though they take 512 bytes, and one more letter makes 257.
  std::string emoji;
  for (int i = 0; i < 128; ++i) emoji += "\xF0\x9F\x98\x80";  // two UTF-16 units each
  EXPECT_TRUE(library::is_valid_book_id(emoji));
  EXPECT_FALSE(library::is_valid_book_id(emoji + "a"));
  // The first byte of a two-byte UTF-8 sequence without its second, so not valid text.
  EXPECT_FALSE(library::is_valid_book_id("\xC3"));
  // A JSON body must be an array of byte values.
  shell::InvokeRequest r = shell::testing::call("library_put_cover", Json::object());
  r.headers = {{"x-book-id", "b2"}};
  EXPECT_EQ(shell::testing::shown(shell::testing::dispatch(app, std::move(r))),
            "error internal library_put_cover: unsupported JSON body: invalid type: map, expected a sequence");
  // The same image as a JSON array of numbers is accepted, so only the shape of the JSON decides.
  shell::InvokeRequest bytes_as_json = shell::testing::call("library_put_cover", Json(png));
  bytes_as_json.headers = {{"x-book-id", "b3"}};
  EXPECT_TRUE(shell::testing::shown(shell::testing::dispatch(app, std::move(bytes_as_json))).starts_with("ok {"));
}

TEST_F(CoverCommands, TheBacklogListsReadyCoversWithoutAStoredFile) {
  EXPECT_EQ(call("library_cover_backlog"), "ok []");
  // Three ways a blob row can stand: marked as deleted, without a storage location, and live. The
  // key cover:norow gets no row at all.
  exec("INSERT INTO blob_objects (key, kind, storage_uri, created_at, deleted_at) VALUES "
       "('cover:deleted', 'cover_image', 'blobs/x', 'c', 'gone'), ('cover:nofile', 'cover_image', NULL, 'c', NULL), "
       "('cover:live', 'cover_image', 'blobs/cover%3Alive', 'c', NULL)");
  // The dates are out of step with the order of insertion; the expected list runs from the latest
  // update to the earliest, April, March, February.
  insert_book("deleted", "ready", "cover:deleted", "2024-03-01");
  insert_book("nofile", "ready", "cover:nofile", "2024-02-01");
  insert_book("norow", "ready", "cover:norow", "2024-04-01");
  // No file is written for this cover, and still it is not listed: the backlog goes by the blob
  // row and does not look at the disk.
  insert_book("live", "ready", "cover:live");
  // These three lack a usable cover as well, but their status is not "ready", which keeps them out
  // of the list.
  insert_book("none", "none", "");
  insert_book("unchecked", "unchecked", "cover:deleted");
  insert_book("legacy", "legacy", "cover:norow");
  EXPECT_EQ(call("library_cover_backlog"),
            R"(ok [{"bookId":"norow","coverBlobKey":"cover:norow"},{"bookId":"deleted","coverBlobKey":"cover:deleted"},)"
            R"({"bookId":"nofile","coverBlobKey":"cover:nofile"}])");
}

TEST_F(CoverCommands, AReadyCoverIsServedWithItsHeaders) {
  const Bytes png = covers::testing::encode_png(covers::testing::solid_image(130, 140, {9, 9, 9, 255}));
  ready_book_with_cover("b-1", png, "'image/png'");
  // All four forms must reach the same cover: the query is ignored, a doubled slash is tolerated,
  // and the http form carries the scheme name in its host.
  for (const std::string uri : {"qmblob://localhost/cover/b-1", "qmblob://localhost/cover/b-1?v=3",
                                "qmblob://localhost//cover/b-1", "http://qmblob.localhost/cover/b-1"}) {
    const SchemeResponse r = serve(uri);
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_EQ(r.headers, found_headers("image/png")) << uri;
    EXPECT_EQ(r.body, png) << uri;
  }
  // Without a recorded type the bytes decide; unknown bytes are served as octet-stream.
  ready_book_with_cover("sniffed", png, "NULL");
  EXPECT_EQ(serve("qmblob://localhost/cover/sniffed").headers, found_headers("image/png"));
  ready_book_with_cover("unknown", bytes_of("not an image"), "NULL");
  EXPECT_EQ(serve("qmblob://localhost/cover/unknown").headers, found_headers("application/octet-stream"));
}

TEST_F(CoverCommands, AnSvgCoverIsSandboxed) {
  // The script element stands for active content. A sandbox policy without allowances stops a
  // browser from running it when the SVG is opened as a document.
  const Bytes svg = bytes_of("<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
  ready_book_with_cover("svg", svg, "'image/svg+xml'");
  // Has no recorded type, so the extra headers must also follow when the type is found from the
  // bytes.
  ready_book_with_cover("sniffedsvg", svg, "NULL");
  for (const std::string id : {"svg", "sniffedsvg"}) {
    const SchemeResponse r = serve("qmblob://localhost/cover/" + id);
    EXPECT_EQ(r.status, 200);
    shell::Headers expected = found_headers("image/svg+xml");
    expected.emplace_back("content-security-policy", "sandbox");
    expected.emplace_back("x-content-type-options", "nosniff");
    EXPECT_EQ(r.headers, expected) << id;
    EXPECT_EQ(r.body, svg);
  }
}

TEST_F(CoverCommands, EverythingElseIsTheEmpty404) {
  const Bytes png = covers::testing::encode_png(covers::testing::solid_image(130, 140, {9, 9, 9, 255}));
  ready_book_with_cover("b1", png, "'image/png'");
  // A blob with a live row and file, but its recorded type is not an image, so it is not served.
  ready_book_with_cover("html", bytes_of("<html><script>alert(1)</script></html>"), "'text/html'");
  ready_book_with_cover("gone", png, "'image/png'");
  // Only the file goes; the row still says it is there. The next book is the opposite case, with
  // the file present and the row marked as deleted.
  std::filesystem::remove(data_dir.path() / "blobs" / "cover%3Agone");
  ready_book_with_cover("deleted", png, "'image/png'");
  exec("UPDATE blob_objects SET deleted_at = 'x' WHERE key = 'cover:deleted'");
  insert_book("norow", "ready", "cover:norow");
  insert_book("none", "none", "");
  // These two point at the good blob of b1, so it is their status alone that keeps them from being
  // served.
  insert_book("unchecked", "unchecked", "cover:b1");
  insert_book("legacy", "legacy", "cover:b1");
  // Capturing starts after the set-up, so what it holds can only come from the requests.
  testing_support::LogCapture log;
  // The path prefix is matched exactly, so neither "covers" nor "Cover" will do. The entries from
  // html to legacy name the books prepared above, and nobody is an id without a book.
  for (const std::string uri :
       {"qmblob://localhost/cover/", "qmblob://localhost/covers/b1", "qmblob://localhost/Cover/b1",
        "qmblob://localhost/", "qmblob://localhost", "qmblob://localhost/cover/b_1", "qmblob://localhost/cover/b.1",
        "qmblob://localhost/cover/%41", "qmblob://localhost/cover/b1/x", "qmblob://localhost/cover/b%201",
        "qmblob://localhost/cover/html", "qmblob://localhost/cover/gone", "qmblob://localhost/cover/deleted",
        "qmblob://localhost/cover/norow", "qmblob://localhost/cover/none", "qmblob://localhost/cover/unchecked",
        "qmblob://localhost/cover/legacy", "qmblob://localhost/cover/nobody", "not a url"}) {
    const SchemeResponse r = serve(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(r.headers, kNotFoundHeaders) << uri;
    EXPECT_TRUE(r.body.empty()) << uri;
  }
  // A cover that is not there is a normal answer and leaves no log line, unlike the failed lookup
  // in the next test.
  EXPECT_TRUE(log.messages("quire_mark_desktop_lib::covers").empty());
  // Any method is alike.
  shell::SchemeRequest post;
  post.method = "POST";
  post.uri = "qmblob://localhost/cover/b1";
  EXPECT_EQ(serve_cover_scheme_request(app, post).status, 200);
}

TEST_F(CoverCommands, FailedLookupsAreLoggedAndAnswer404) {
  ready_book_with_cover("b1", bytes_of("x"), "'image/png'");
  // The path leads out of the blob folder, so resolving it is an error and not just a miss. The
  // client sees the same 404 either way; the cause is found only in the log.
  exec("UPDATE blob_objects SET storage_uri = '../outside' WHERE key = 'cover:b1'");
  testing_support::LogCapture log;
  EXPECT_EQ(serve("qmblob://localhost/cover/b1").status, 404);
  EXPECT_EQ(log.messages("quire_mark_desktop_lib::covers"),
            std::vector<std::string>{"cover lookup failed for cover:b1: [internal] Invalid managed blob path for cover:b1"});
}

TEST_F(CoverCommands, APoisonedLockAnswers404) {
  const Bytes png = covers::testing::encode_png(covers::testing::solid_image(130, 140, {9, 9, 9, 255}));
  ready_book_with_cover("b1", png, "'image/png'");
  // An exception that leaves the callback poisons the database lock and still reaches the caller.
  // The book has to be stored before this, as the database cannot be used afterwards.
  EXPECT_THROW(db.with([](sql::Connection&) -> int { throw std::runtime_error("fault"); }), std::runtime_error);
  testing_support::LogCapture log;
  EXPECT_EQ(serve("qmblob://localhost/cover/b1").status, 404);
  // Unlike a failed lookup, a poisoned lock is answered without a log line.
  EXPECT_TRUE(log.messages("quire_mark_desktop_lib::covers").empty());
}

TEST(CoverSchemeResponse, AContentTypeThatIsNoHeaderValueAnswers500) {
  EXPECT_EQ(cover_scheme_response("image/png", {1}).status, 200);
  // A tab is allowed inside a header value; line breaks, DEL and NUL are not. The last string is
  // given its length of 3, because it would otherwise end at the NUL.
  EXPECT_EQ(cover_scheme_response("image/png\tx", {1}).status, 200);
  for (const std::string& type : {std::string("image/png\r\nx-evil: 1"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    const SchemeResponse r = cover_scheme_response(type, {1, 2});
    EXPECT_EQ(r.status, 500);
    // Not even the cross-origin header of the 404 is sent.
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.body.empty());
  }
  // Five headers are the usual three plus the two for SVG, so the type is recognised regardless of
  // case and of the charset parameter.
  EXPECT_EQ(cover_scheme_response("Image/SVG+XML; charset=utf-8", {}).headers.size(), 5u);
}

// ---- the web image cache commands --------------------------------------------------------------------

TEST_F(CoverCommands, WebImageCachePutAndGet) {
  const std::string key(64, 'a');
  const Bytes image{1, 2, 3};
  EXPECT_EQ(shell::testing::shown(
                raw_call("web_image_cache_put", {{"X-Image-Key", key}, {"x-image-mime", "image/webp"}}, image)),
            "ok null");
  const shell::Reply got = shell::testing::dispatch(app, shell::testing::call("web_image_cache_get", {{"key", key}}));
  ASSERT_TRUE(std::holds_alternative<shell::OkBytes>(got)) << shell::testing::shown(got);
  // The reply is the stored image with one byte in front, which is 2 for this image stored as
  // image/webp.
  EXPECT_EQ(std::get<shell::OkBytes>(got).bytes, (Bytes{2, 1, 2, 3}));
  EXPECT_TRUE(std::filesystem::exists(app.paths().app_local_data_dir() / "web-images" / (key + ".v1")));
  const shell::Reply none =
      shell::testing::dispatch(app, shell::testing::call("web_image_cache_get", {{"key", std::string(64, 'b')}}));
  // An unknown key gives an empty reply and no error. It cannot be mistaken for a hit, which has
  // at least the leading byte.
  EXPECT_EQ(std::get<shell::OkBytes>(none).bytes, Bytes{});

  struct Case {
    std::string rule;
    shell::Headers headers;
    Bytes body;
    std::string shown;
  };
  // Each case breaks one rule. A type with a non-ASCII byte counts as missing metadata, 4'194'305
  // is one byte over 4 MiB, and an empty image shares its error code with one that is too large
  // but not its message.
  const std::vector<Case> cases = {
      {"no key", {{"x-image-mime", "image/png"}}, image, "error search/invalid-input Missing image cache metadata"},
      {"unreadable type", {{"x-image-key", key}, {"x-image-mime", "image/p\xc3\xa9"}}, image,
       "error search/invalid-input Missing image cache metadata"},
      {"one byte over", {{"x-image-key", key}, {"x-image-mime", "image/png"}}, Bytes(4'194'305, 1),
       "error search/too-large Invalid image cache body"},
      {"63 digits", {{"x-image-key", key.substr(1)}, {"x-image-mime", "image/png"}}, image,
       "error search/invalid-input Invalid image cache key"},
      {"svg", {{"x-image-key", key}, {"x-image-mime", "image/svg+xml"}}, image,
       "error search/invalid-input Unsupported image MIME"},
      {"empty", {{"x-image-key", key}, {"x-image-mime", "image/png"}}, {}, "error search/too-large Invalid image cache size"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::testing::shown(raw_call("web_image_cache_put", c.headers, c.body)), c.shown) << c.rule;
  // Unlike library_put_cover, this command does not take its bytes as a JSON array, even one of
  // valid byte values.
  shell::InvokeRequest json_body = shell::testing::call("web_image_cache_put", Json::array({1, 2}));
  json_body.headers = {{"x-image-key", key}, {"x-image-mime", "image/png"}};
  EXPECT_EQ(shell::testing::shown(shell::testing::dispatch(app, std::move(json_body))),
            "error search/too-large Invalid image cache body");
  EXPECT_EQ(call("web_image_cache_get", R"({"key":"ABC"})"), "error search/invalid-input Invalid image cache key");
  // The refused uploads used the same key, so this shows that none of them replaced or removed the
  // stored image.
  EXPECT_EQ(std::get<shell::OkBytes>(shell::testing::dispatch(app, shell::testing::call("web_image_cache_get", {{"key", key}})))
                .bytes,
            (Bytes{2, 1, 2, 3}));
}

TEST_F(CoverCommands, TheWebImageCacheDoesNotWaitForTheDatabase) {
  const std::string key(64, 'c');
  // Hold `Db` from another thread while the cache answers.
  std::promise<void> held, release;
  std::thread holder([&] {
    db.with([&](sql::Connection&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  // Without this wait the cache call could run before the other thread has the database, and the
  // test would prove nothing.
  held.get_future().wait();
  // If the cache did need the database, this call would wait for a release that comes only after
  // it, so the test would hang rather than report a failure.
  EXPECT_EQ(shell::testing::shown(
                raw_call("web_image_cache_put", {{"x-image-key", key}, {"x-image-mime", "image/gif"}}, Bytes{7})),
            "ok null");
  // Must come before join(), because the thread does not end until it is released.
  release.set_value();
  holder.join();
}

}  // namespace
}  // namespace qm::commands
