// The book import through `quiremark --headless`: a picked file, a sealed resource and bytes written with
// the chunked blob upload are staged over the wire against the program's own database, and a picked FIFO
// is refused at once by both commands that read picked files. The folders are a temporary tree the test
// removes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "core/base64.h"
#include "core/sha256.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;

// Builds the whole success reply a stage call must give, so comparing with it checks every field
// at once. With the default null duplicate_of the cover is "none", and a non-null value would
// switch it to "deferred". For example, staged("written") expects byteSize 7 and the SHA-256 of
// those seven bytes.
Json staged(std::string_view bytes, Json duplicate_of = nullptr) {
  const bool duplicate = !duplicate_of.is_null();
  return Json{{"ok",
               {{"sha256", sha256_hex(bytes)},
                {"byteSize", bytes.size()},
                {"duplicateOf", duplicate_of},
                {"title", nullptr},
                {"author", nullptr},
                {"cover", duplicate ? "deferred" : "none"},
                {"metadataDeferred", false}}}};
}

TEST(ImportHeadless, PathResourceAndBlobSourcesOverTheWire) {
  shell::testing::TempDir root;
  const auto tmp = root.path() / "tmp";
  std::filesystem::create_directories(tmp);
  auto env = shell::testing::isolated_environment(root.path());
  // Set before the peer is built, because env is handed over in its constructor.
  env["TMPDIR"] = tmp.string();
  shell::testing::HeadlessPeer host(env);

  const auto picked = root.path() / "picked.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it, so
  // all 12 bytes are on disk before the next call asks for the size.
  std::ofstream(picked) << "picked words";
  EXPECT_EQ(host.call("book_file_size", {{"path", picked.string()}}), (Json{{"ok", 12}}));
  EXPECT_EQ(host.call("library_stage_import",
                      {{"request", {{"bookId", "p1"}, {"format", "txt"}, {"source", {{"kind", "path"}, {"path", picked.string()}}}}}}),
            staged("picked words"));

  const Json opened = host.call("resource_open_file", {{"path", picked.string()}});
  // Stops the test here on failure, since opened is const and indexing a missing key on a const
  // Json is undefined.
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  // The bytes equal those staged for p1, yet duplicateOf is still expected to be null: staging
  // alone does not make a later import a duplicate.
  EXPECT_EQ(host.call("library_stage_import",
                      {{"request", {{"bookId", "r1"}, {"format", "html"}, {"source", {{"kind", "resource"}, {"id", opened["ok"]["id"]}}}}}}),
            staged("picked words"));

  const std::string written = "written";
  // The upload runs open, chunk, commit under one key.
  EXPECT_EQ(host.call("blob_write_open", {{"key", "bookfile:w1"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(host.call("blob_write_chunk",
                      {{"key", "bookfile:w1"},
                       {"chunkBase64", base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(written.data()),
                                                               written.size()))}}),
            (Json{{"ok", nullptr}}));
  EXPECT_TRUE(host.call("blob_write_commit", {{"key", "bookfile:w1"}, {"mimeType", "text/plain"}}).contains("ok"));
  // The blob source carries no key of its own. The bytes are found under "bookfile:" plus the
  // bookId, so w1 here must match the key used for the upload.
  EXPECT_EQ(host.call("library_stage_import",
                      {{"request", {{"bookId", "w1"}, {"format", "txt"}, {"source", {{"kind", "blob"}}}}}}),
            staged("written"));
  // Nothing was written for w2, and the error text shows the key that was looked up.
  EXPECT_EQ(host.call("library_stage_import",
                      {{"request", {{"bookId", "w2"}, {"format", "txt"}, {"source", {{"kind", "blob"}}}}}}),
            shell::testing::error_reply("internal", "stage import: no staged bytes under bookfile:w2"));

  const auto fifo = root.path() / "pipe.epub";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a command that simply opened it would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(host.call("book_file_size", {{"path", fifo.string()}}),
            shell::testing::rejected_reply("Failed to open " + fifo.string() + ": not a regular file"));
  // Unlike book_file_size, which rejects with plain text naming the path, staging answers a coded
  // error that leaves the path out.
  EXPECT_EQ(host.call("library_stage_import",
                      {{"request", {{"bookId", "f1"}, {"format", "epub"}, {"source", {{"kind", "path"}, {"path", fifo.string()}}}}}}),
            shell::testing::error_reply("internal", "Failed to open selected book: not a regular file"));
}

}  // namespace
}  // namespace qm::commands
