// Opening a resource in the system's application through the dispatch table: the preview folder and the
// one call of the opener, the failures and what they leave, the delayed cleanup an hour later on the
// application's clock, the start-up sweep and the exit cleanup.
#include "commands/resource_preview_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "core/files.h"
#include "support/resource_command_app.h"
#include "support/test_support.h"

namespace qm::commands {
namespace {

using testing_support::eventually;

using Json = nlohmann::json;

class ResourcePreviewCommandsTest : public ::testing::Test, protected testing_support::ResourceCommandApp {
 protected:
  // A root that does not exist counts as no previews, since directory_iterator would throw on it.
  // The iterator promises no order, so the tests compare paths only when a single entry is left.
  std::vector<std::filesystem::path> previews() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(preview_root())) return out;
    for (const auto& e : std::filesystem::directory_iterator(preview_root())) out.push_back(e.path());
    return out;
  }
};


TEST_F(ResourcePreviewCommandsTest, OpensACopyAndRemovesItAnHourLater) {
  const std::string id = resource_of("%PDF-1.7");
  // The extension is accepted in upper case, and the copy keeps the name exactly as given.
  EXPECT_EQ(call("resource_open_associated", {{"id", id}, {"filename", "a.PDF"}}), "ok null");
  const auto dirs = previews();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(std::regex_match(dirs[0].filename().string(), std::regex("preview-[A-Za-z0-9]{6}")));
  EXPECT_EQ(read_file(dirs[0] / "a.PDF"), "%PDF-1.7");
  // Comparing the whole list shows that the opener was called once, with the full path of the copy
  // and not of the stored resource.
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{(dirs[0] / "a.PDF").string()}));
  EXPECT_EQ(call("resource_read", {{"id", id}, {"offset", 0}, {"length", 1}}), "bytes") << "the resource stays";

  // The cleanup runs in the background. If the clock moved before it had gone to sleep, its hour
  // would start late and the checks below would miss it.
  t->clock->wait_for_sleepers(1);
  // 3599 seconds is one short of the hour, so the preview must still be there; the single second
  // that follows reaches 3600.
  t->clock->advance(std::chrono::seconds(3599));
  EXPECT_EQ(previews().size(), 1u);
  t->clock->advance(std::chrono::seconds(1));
  // The clock only wakes the cleanup; the removal happens on another thread, so the result is
  // polled for.
  EXPECT_TRUE(eventually([&] { return previews().empty(); }));
  EXPECT_TRUE(eventually([&] { return t->clock->sleepers() == 0; }));
}

TEST_F(ResourcePreviewCommandsTest, FailuresLeaveNoPreview) {
  const std::string id = resource_of("bytes");
  // Only the last extension decides: "x.tar.zip" counts as zip. This is the one preview expected
  // to remain at the end.
  EXPECT_EQ(call("resource_open_associated", {{"id", id}, {"filename", "x.tar.zip"}}), "ok null");
  // An unsupported extension, none at all, a name that is only a dot and an extension, and an
  // empty extension after the dot all get the same reply.
  for (const char* name : {"a.exe", "name", ".epub", "name."})
    EXPECT_EQ(call("resource_open_associated", {{"id", id}, {"filename", name}}),
              "error ui/invalid-target External opening requires a supported document or media extension")
        << name;
  // The extension is supported here, so the slash in the name is what gets refused.
  EXPECT_EQ(call("resource_open_associated", {{"id", id}, {"filename", "a/b.pdf"}}),
            "error ui/invalid-target Invalid external resource filename");
  EXPECT_EQ(call("resource_open_associated", {{"id", "unknown"}, {"filename", "a.pdf"}}),
            "error fs/not-found Resource expired or released");
  const std::string unsealed = ok("resource_create")["id"];
  EXPECT_EQ(call("resource_open_associated", {{"id", unsealed}, {"filename", "a.pdf"}}),
            "error ui/invalid-target Seal the resource before importing");
  opener->fail_opens("xdg-open could not be started: No such file or directory");
  EXPECT_EQ(call("resource_open_associated", {{"id", id}, {"filename", "b.pdf"}}),
            "error ui/unavailable System file association failed: xdg-open could not be started: No such file or "
            "directory");
  // The failed opening of b.pdf had its folder removed at once, without waiting for the hour.
  EXPECT_EQ(previews().size(), 1u) << "only the first, successful preview";
  // The list includes the failed attempt: x.tar.zip and b.pdf. The requests refused earlier never
  // reached the opener.
  EXPECT_EQ(opener->opened().size(), 2u);
  EXPECT_EQ(call("resource_open_associated", {{"id", id}}),
            "text invalid args `filename` for command `resource_open_associated`: command resource_open_associated missing required key filename");

  // Both background cleanups end once their hour has passed.
  t->clock->wait_for_sleepers(1);
  t->clock->advance(std::chrono::seconds(3600));
  EXPECT_TRUE(eventually([&] { return t->clock->sleepers() == 0 && previews().empty(); }));
}

TEST_F(ResourcePreviewCommandsTest, StartUpSweepAndExitCleanup) {
  // The nested folder shows that a leftover preview is removed with everything below it.
  std::filesystem::create_directories(preview_root() / "preview-abc123" / "deep");
  std::ofstream(preview_root() / "preview-abc123" / "deep" / "left.pdf") << "left over";
  // The name has the preview prefix, but this is a plain file, and the sweep leaves it alone.
  std::ofstream(preview_root() / "preview-plainfile") << "kept";
  init_external_previews(app);
  EXPECT_EQ(previews(), (std::vector<std::filesystem::path>{preview_root() / "preview-plainfile"}));

  const std::string id = resource_of("content");
  EXPECT_EQ(call("resource_open_associated", {{"id", id}, {"filename", "c.epub"}}), "ok null");
  EXPECT_EQ(previews().size(), 2u);
  // This removes the preview made in this run without waiting for its hour, and from here on
  // further openings are refused.
  cleanup_external_previews(app);
  EXPECT_EQ(previews(), (std::vector<std::filesystem::path>{preview_root() / "preview-plainfile"}));
  EXPECT_EQ(call("resource_open_associated", {{"id", id}, {"filename", "c.epub"}}),
            "error ui/unavailable Application is exiting");

  // The delayed cleanup of c.epub is still asleep. It must wake and end normally even though its
  // folder is already gone.
  t->clock->wait_for_sleepers(1);
  t->clock->advance(std::chrono::seconds(3600));
  EXPECT_TRUE(eventually([&] { return t->clock->sleepers() == 0; }));
}

}  // namespace
}  // namespace qm::commands
