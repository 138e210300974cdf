// The directory grant commands through the dispatch table: the grant id, pages in their written form,
// the query argument in object and array form, files opened as sealed resources that outlive the
// grant, and the replies of the failures.
#include "commands/resource_directory_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/resource_command_app.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;

// The protected base supplies ok, call and reply, along with dir, data_dir and the clock behind t.
// Each test gets a fixture of its own, so grants and the moved clock do not carry over.
class ResourceDirectoryCommandsTest : public ::testing::Test, protected testing_support::ResourceCommandApp {
 protected:
  // The default initialiser of folder has already run when this body starts, so the path can be
  // used here. The lengths of the two texts, 3 and 5 bytes, come back as the sizes in the listings
  // below.
  ResourceDirectoryCommandsTest() {
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "b.txt") << "bee";
    std::ofstream(folder / "sub" / "c.cbz") << "comic";
  }
  // Opens a further grant on the same folder at each call. A reply that is not a string gives an
  // empty id, so the size checks of the callers fail instead of the conversion throwing.
  std::string grant() {
    const Json id = ok("resource_open_directory", {{"path", folder.string()}});
    return id.is_string() ? id.get<std::string>() : std::string();
  }
  std::filesystem::path folder = dir.path() / "notes";
};

TEST_F(ResourceDirectoryCommandsTest, GrantListOpenRelease) {
  const std::string id = grant();
  EXPECT_EQ(id.size(), 36u);
  // An empty query object lists the granted folder itself. The whole reply is compared as text,
  // which also fixes the order of the keys and entries and the null size of a directory.
  EXPECT_EQ(call("resource_list_directory", {{"id", id}, {"query", Json::object()}}),
            R"(ok {"entries":[{"name":"b.txt","relativePath":"b.txt","kind":"file","size":3},)"
            R"({"name":"sub","relativePath":"sub","kind":"directory","size":null}],"nextCursor":null,"omittedCount":0})");
  // The array form is positional: relativePath, cursor, limit. The page is full at one entry, yet
  // nextCursor is null because nothing follows it.
  EXPECT_EQ(call("resource_list_directory", {{"id", id}, {"query", {"sub", nullptr, 1}}}),
            R"(ok {"entries":[{"name":"c.cbz","relativePath":"sub/c.cbz","kind":"file","size":5}],)"
            R"("nextCursor":null,"omittedCount":0})");
  // The folder has two entries, so a limit of 1 leaves "sub" for a second page and a cursor must
  // come back.
  const Json page = ok("resource_list_directory", {{"id", id}, {"query", {{"limit", 1}}}});
  ASSERT_TRUE(page["nextCursor"].is_string());
  EXPECT_EQ(ok("resource_list_directory", {{"id", id}, {"query", {{"cursor", page["nextCursor"]}, {"limit", 1}}}})["entries"][0]["name"],
            "sub");

  // Opened while the grant is still held; the read at the end of the test uses this resource after
  // the release.
  const Json opened = ok("resource_open_directory_file", {{"id", id}, {"relativePath", "sub/c.cbz"}});
  EXPECT_EQ(opened["size"], 5);
  EXPECT_EQ(call("resource_release_directory", {{"id", id}}), "ok null");
  // Releasing an id that is already released is not an error.
  EXPECT_EQ(call("resource_release_directory", {{"id", id}}), "ok null");
  EXPECT_EQ(call("resource_list_directory", {{"id", id}, {"query", Json::object()}}),
            "error fs/not-found Resource expired or released");
  EXPECT_EQ(call("resource_open_directory_file", {{"id", id}, {"relativePath", "b.txt"}}),
            "error fs/not-found Resource expired or released");
  // Ten bytes are asked for and five exist: the read returns what there is instead of failing.
  const shell::Reply bytes = reply("resource_read", {{"id", opened["id"]}, {"offset", 0}, {"length", 10}});
  ASSERT_TRUE(std::holds_alternative<shell::OkBytes>(bytes)) << "the resource outlives the grant";
  EXPECT_EQ(std::get<shell::OkBytes>(bytes).bytes, (std::vector<std::uint8_t>{'c', 'o', 'm', 'i', 'c'}));
}

TEST_F(ResourceDirectoryCommandsTest, TheQueryArgument) {
  const std::string id = grant();
  const std::string wrap = "text invalid args `query` for command `resource_list_directory`: ";
  struct Case {
    Json query;
    std::string expected;
  };
  // These all fail while the argument is decoded and so give a plain text reply. A limit of 0 does
  // decode, and is refused later with a ui/invalid-target error in FailureReplies. The arrays of 2
  // and 4 elements stand on either side of the only accepted length, 3.
  const std::vector<Case> cases = {
      {{{"sort", "name"}}, wrap + "unknown field `sort`, expected one of `relativePath`, `cursor`, `limit`"},
      {{{"limit", 1.5}}, wrap + "invalid type: floating point `1.5`, expected usize"},
      {{{"limit", -1}}, wrap + "invalid value: integer `-1`, expected usize"},
      {Json::array({nullptr, nullptr}), wrap + "invalid length 2, expected struct Query with 3 elements"},
      {Json::array({nullptr, nullptr, nullptr, nullptr}), wrap + "invalid length 4, expected fewer elements in array"},
      {"sub", wrap + "invalid type: string \"sub\", expected struct Query"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call("resource_list_directory", {{"id", id}, {"query", c.query}}), c.expected) << c.query.dump();
  EXPECT_EQ(call("resource_list_directory", {{"id", id}}),
            "text invalid args `query` for command `resource_list_directory`: command resource_list_directory missing required key query");
  // Three nulls are the array counterpart of the empty object: right length, nothing set.
  EXPECT_TRUE(call("resource_list_directory", {{"id", id}, {"query", Json::array({nullptr, nullptr, nullptr})}})
                  .starts_with("ok {\"entries\":[{"));
}

TEST_F(ResourceDirectoryCommandsTest, FailureReplies) {
  const std::string id = grant();
  // Neither "a" nor "b" exists in the folder, but the reply is about the form of the path, not
  // about a missing entry.
  EXPECT_EQ(call("resource_list_directory", {{"id", id}, {"query", {{"relativePath", "a/../b"}}}}),
            "error ui/invalid-target Expected a bounded relative directory path");
  EXPECT_EQ(call("resource_list_directory", {{"id", id}, {"query", {{"limit", 0}}}}),
            "error ui/invalid-target Directory page limit must be 1..100");
  // No listing handed out this cursor; it gets the same reply as one whose listing has changed,
  // which tells the page to start again.
  EXPECT_EQ(call("resource_list_directory", {{"id", id}, {"query", {{"cursor", "dir1:x:1"}}}}),
            "error ui/superseded Directory listing changed; restart from the first page");
  EXPECT_EQ(call("resource_open_directory_file", {{"id", id}, {"relativePath", "sub"}}),
            "error ui/invalid-target Directory resource must be a regular file");
  // The empty path is refused for opening a file, although the folder itself can be listed by
  // leaving relativePath out.
  EXPECT_EQ(call("resource_open_directory_file", {{"id", id}, {"relativePath", ""}}),
            "error ui/invalid-target Expected a bounded relative directory path");
  // The link points at the parent of the granted folder, so "up/notes/b.txt" leads back to the
  // folder's own b.txt. It is refused all the same, because the way there leaves the grant.
  std::filesystem::create_symlink(dir.path(), folder / "up");
  EXPECT_EQ(call("resource_open_directory_file", {{"id", id}, {"relativePath", "up/notes/b.txt"}}),
            "error fs/permission a path led outside of the filesystem");
  EXPECT_EQ(call("resource_open_directory", {{"path", data_dir.string()}}),
            "error ui/invalid-target Resource path lies inside the application data directory");
  EXPECT_EQ(call("resource_open_directory", {{"path", (folder / "b.txt").string()}}),
            "error internal Not a directory (os error 20)");
  // The grant from the start of the test is the first, hence the start at 1: fifteen more make
  // sixteen, and the next one is over the quota.
  for (int i = 1; i < 16; ++i) grant();
  EXPECT_EQ(call("resource_open_directory", {{"path", folder.string()}}),
            "error ui/unavailable Temporary resource quota exceeded");
  // The clock has not moved since the grants were made, so one step of an hour expires them
  // together, without real waiting.
  t->clock->advance(std::chrono::seconds(3600));
  EXPECT_EQ(call("resource_list_directory", {{"id", id}, {"query", Json::object()}}),
            "error fs/not-found Resource expired or released");
  EXPECT_EQ(grant().size(), 36u) << "the expired grants made room";
}

}  // namespace
}  // namespace qm::commands
