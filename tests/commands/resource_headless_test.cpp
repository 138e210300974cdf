// The resource commands through `quiremark --headless`: the table is registered at start-up, a resource
// is filled with raw-body appends, read back as raw replies and saved to a folder of the peer's choice,
// and the application's own files cannot be opened or overwritten by path. The folders are a temporary
// tree the test removes; the program's temporary files go to a folder of their own inside it. A folder
// is granted, listed and opened from, and the system opener and the clipboard, which this host does not
// have, refuse as the page would see it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "core/files.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"
#include "support/test_images.h"
#include "support/test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

using testing_support::bytes_of;
using shell::testing::error_reply;

// One resource is taken through its whole life against a running program. The steps depend on each
// other: appends come before the commit, reads after it, and the release ends the use of the id.
TEST(ResourceHeadless, FillReadSaveAndTheDataDirectoryOverTheWire) {
  shell::testing::TempDir root;
  const auto data_dir = shell::testing::peer_data_dir(root.path());
  const auto tmp = root.path() / "tmp";
  // The folder exists and TMPDIR names it before the peer is built from this environment. The
  // check at the end of the test relies on the program's temporary files going there.
  std::filesystem::create_directories(tmp);
  auto env = shell::testing::isolated_environment(root.path());
  env["TMPDIR"] = tmp.string();
  shell::testing::HeadlessPeer host(env);

  const Json created = host.call("resource_create");
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string id = created["ok"]["id"];
  // The id is different in each run, so it is taken from the reply and put back into the expected
  // value; any additional field would still fail the comparison.
  EXPECT_EQ(created, (Json{{"ok", {{"id", id}, {"size", 0}}}}));
  // The reply to an append is the size reached, here the 11 bytes of "chapter one", which is also
  // the offset the next append has to give.
  EXPECT_EQ(host.call_raw("resource_append", {{"x-resource-id", id}, {"x-resource-offset", "0"}}, bytes_of("chapter one")),
            (Json{{"ok", 11}}));
  // The resource now holds 11 bytes, so offset 0 is stale and nothing is overwritten: the read
  // after the commit still finds the first text.
  EXPECT_EQ(host.call_raw("resource_append", {{"x-resource-id", id}, {"x-resource-offset", "0"}}, bytes_of("again")),
            error_reply("ui/invalid-target", "Resource is sealed or append offset changed"));
  EXPECT_EQ(host.call_raw("resource_append", {{"x-resource-id", id}}, bytes_of("x")),
            error_reply("ui/invalid-target", "Missing resource offset"));
  // The offset 11 is the right one and both headers are present, so the JSON chunk in place of a
  // raw body is the only reason for the refusal.
  EXPECT_EQ(host.request({{"cmd", "resource_append"}, {"headers", {{"x-resource-id", id}, {"x-resource-offset", "11"}}},
                          {"args", {{"chunk", "x"}}}}),
            error_reply("ui/invalid-target", "Resource append requires a binary body"));
  EXPECT_EQ(host.call("resource_commit", {{"id", id}}), (Json{{"ok", nullptr}}));
  // "chapter " takes the offsets 0 to 7, so reading from 8 gives the three bytes left although 10
  // were asked for.
  EXPECT_EQ(shell::testing::ok_bytes(host.call("resource_read", {{"id", id}, {"offset", 8}, {"length", 10}})),
            bytes_of("one"));
  // 1048577 is 1 MiB plus one byte. The length asked for is what counts: the resource holds only
  // 11 bytes and the read is still refused.
  EXPECT_EQ(host.call("resource_read", {{"id", id}, {"offset", 0}, {"length", 1048577}}),
            error_reply("ui/invalid-target", "Resource read exceeds 1 MiB"));

  const auto saved = root.path() / "exports" / "chapter.txt";
  std::filesystem::create_directories(saved.parent_path());
  EXPECT_EQ(host.call("resource_save", {{"id", id}, {"path", saved.string()}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(read_file(saved), "chapter one");
  const std::string inside = "Resource path lies inside the application data directory";
  // The database path is refused both as a target for saving and as a source for opening, with the
  // same reply.
  EXPECT_EQ(host.call("resource_save", {{"id", id}, {"path", (data_dir / "quire-mark.db").string()}}),
            error_reply("ui/invalid-target", inside));
  EXPECT_EQ(host.call("resource_open_file", {{"path", (data_dir / "quire-mark.db").string()}}),
            error_reply("ui/invalid-target", inside));

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the program is asked to open it.
  std::ofstream(root.path() / "picked.txt") << "picked";
  const Json opened = host.call("resource_open_file", {{"path", (root.path() / "picked.txt").string()}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  EXPECT_EQ(opened["ok"]["size"], 6);
  // A missing book has the same message in both commands but a different code, so a caller that
  // looks at the code must know both.
  EXPECT_EQ(host.call("resource_open_book", {{"bookId", "none"}}), error_reply("fs/not-found", "Book no longer exists"));
  EXPECT_EQ(host.call("resource_open_cover", {{"bookId", "none"}}), error_reply("reader/book-not-found", "Book no longer exists"));
  // A sealed resource is never bound as context; a fresh one holding a bundle binds at the current
  // source revision and reads back.
  host.wait_for_window_placement_save();
  // This revision is passed to both context commits below, so the refusal of the first cannot come
  // from a stale revision.
  const Json source_revision = host.call("context_bundle_source_revision");
  ASSERT_TRUE(source_revision.contains("ok")) << source_revision.dump();
  EXPECT_EQ(host.call("resource_commit_context", {{"id", id}, {"expectedReadRevision", source_revision["ok"]}}),
            error_reply("ui/invalid-target", "Cannot rebind a sealed context resource"));
  // The adjacent raw literals join into a single line of JSON with no spaces or line breaks
  // between the parts.
  const std::string bundle =
      R"({"version":"cb1:d978b0fc094307fbc3432df7dcf78a731adfab87872a7295a59bf64cea9b6e65","content":)"
      R"({"format":"quiremark.context","schemaVersion":1,"recipeVersion":1,"kind":"user_profile_context",)"
      R"("scope":{"kind":"user"},"sourceRevision":"src-1","items":[],"omissions":[]}})";
  const std::string context_id = host.call("resource_create")["ok"]["id"];
  ASSERT_TRUE(host.call_raw("resource_append", {{"x-resource-id", context_id}, {"x-resource-offset", "0"}},
                            bytes_of(bundle))
                  .contains("ok"));
  // No resource_commit comes before this call: the resource must still be unsealed when it is
  // bound.
  EXPECT_EQ(host.call("resource_commit_context",
                      {{"id", context_id}, {"expectedReadRevision", source_revision["ok"]}}),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(shell::testing::ok_bytes(
                host.call("resource_read", {{"id", context_id}, {"offset", 0}, {"length", bundle.size()}})),
            bytes_of(bundle));
  EXPECT_EQ(host.call("resource_release", {{"id", id}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(host.call("resource_read", {{"id", id}, {"offset", 0}, {"length", 1}}),
            error_reply("fs/not-found", "Resource expired or released"));
  // The context resource has not been released and the program is still running, so this holds
  // while a resource is in use, not only after everything is cleaned up.
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the resources' files have no names";
}

// The leftover preview and the environment are prepared before the peer starts, since the sweep
// and the search for the opener belong to the running program.
TEST(ResourceHeadless, GrantsPreviewsAndTheClipboardOverTheWire) {
  shell::testing::TempDir root;
  const auto previews = root.path() / "data" / "com.quiremark.app" / "resource-previews";
  std::filesystem::create_directories(previews / "preview-stale1");
  std::ofstream(previews / "preview-stale1" / "old.pdf") << "left by an earlier run";
  const auto folder = root.path() / "notes";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "n.txt") << "note";
  auto env = shell::testing::isolated_environment(root.path());
  // The folder named here is never created. The opener is therefore missing even on a machine that
  // has one installed, and the refusal below does not depend on the host.
  env["PATH"] = (root.path() / "no-programs").string();  // the system opener cannot be found
  shell::testing::HeadlessPeer host(env);

  const Json grant = host.call("resource_open_directory", {{"path", folder.string()}});
  ASSERT_TRUE(grant.contains("ok")) << grant.dump();
  EXPECT_FALSE(std::filesystem::exists(previews / "preview-stale1")) << "swept at start";
  // The values are compared as parsed JSON, so the order of the keys in the reply plays no part
  // here.
  EXPECT_EQ(host.call("resource_list_directory", {{"id", grant["ok"]}, {"query", {nullptr, nullptr, nullptr}}}),
            (Json{{"ok",
                   {{"entries", {{{"name", "n.txt"}, {"relativePath", "n.txt"}, {"kind", "file"}, {"size", 4}}}},
                    {"nextCursor", nullptr},
                    {"omittedCount", 0}}}}));
  const Json file = host.call("resource_open_directory_file", {{"id", grant["ok"]}, {"relativePath", "n.txt"}});
  ASSERT_TRUE(file.contains("ok")) << file.dump();
  const std::string id = file["ok"]["id"];

  const Json refused = host.call("resource_open_associated", {{"id", id}, {"filename", "n.txt"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], "ui/unavailable");
  // Only the fixed start of the message is compared; the rest is the reason the opener could not
  // be started.
  EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with("System file association failed: "))
      << refused.dump();
  // is_empty throws for a path that does not exist, so this also shows that the preview root
  // itself stays.
  EXPECT_TRUE(std::filesystem::is_empty(previews)) << "the refused preview is gone";

  // The resource holds the text "note". The reply is about the image and not about the missing
  // clipboard, so the content is judged first.
  EXPECT_EQ(host.call("resource_copy_image", {{"id", id}}),
            error_reply("ui/invalid-target", "Image is unsupported, invalid or exceeds resource image limits"));
  // A valid picture of 3 by 2 pixels gets past the image check, which leaves the clipboard as the
  // only thing that can refuse.
  const covers::testing::Bytes png = covers::testing::encode_png(covers::testing::solid_image(3, 2, {1, 2, 3, 255}));
  std::ofstream(folder / "p.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // The picture was written after the folder was granted and listed. It opens by its name without
  // a new listing.
  const Json image = host.call("resource_open_directory_file", {{"id", grant["ok"]}, {"relativePath", "p.png"}});
  ASSERT_TRUE(image.contains("ok")) << image.dump();
  EXPECT_EQ(host.call("resource_copy_image", {{"id", image["ok"]["id"]}}),
            error_reply("ui/unavailable", "Image clipboard is unavailable"));
  // The refused copy leaves the resource usable, and on this wire the raw PNG reply arrives under
  // okBase64.
  EXPECT_EQ(host.call("resource_image_preview", {{"id", image["ok"]["id"]}}).contains("okBase64"), true);
  EXPECT_EQ(host.call("resource_release_directory", {{"id", grant["ok"]}}), (Json{{"ok", nullptr}}));
}

}  // namespace
}  // namespace qm::commands
