// Two `quiremark --headless` processes: the second, started with a book file while the first runs,
// hands the file to the first and ends; the first announces it and answers it to the next take.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/child_process.h"

namespace qm::desktop {
namespace {

std::map<std::string, std::string> environment(const std::filesystem::path& root) {
  return shell::testing::isolated_environment(root);
}

nlohmann::json next_json(shell::testing::ChildProcess& child) {
  auto line = child.read_line();
  if (!line) return nullptr;
  return nlohmann::json::parse(*line);
}

TEST(SecondLaunchTest, BookFileOfALaterLaunchReachesTheRunningInstance) {
  testing::TempDir dir;
  const auto book = dir.path() / "book.epub";
  std::ofstream(book) << "epub";
  const auto env = environment(dir.path());

  shell::testing::ChildProcess first(QM_EXECUTABLE_PATH, {"--headless"}, env);
  // The first take answers once start-up (and with it the external-file policy) is done.
  first.write_line(R"({"id":1,"cmd":"external_open_take"})");
  const auto take1 = next_json(first);
  ASSERT_TRUE(take1.is_object()) << first.stderr_text();
  ASSERT_TRUE(take1.contains("ok")) << take1.dump();
  EXPECT_EQ(take1["ok"]["paths"], nlohmann::json::array());
  const std::string epoch = take1["ok"]["epoch"];

  shell::testing::ChildProcess second(QM_EXECUTABLE_PATH, {"--headless", book.string()}, env);
  second.close_stdin();
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();

  const auto event = next_json(first);
  EXPECT_EQ(event, nlohmann::json::parse(R"({"event":"external-open-request","target":null,"payload":null})"));
  first.write_line(R"({"id":2,"cmd":"external_open_take"})");
  const auto take2 = next_json(first);
  EXPECT_EQ(take2, (nlohmann::json{{"id", 2}, {"ok", {{"epoch", epoch}, {"paths", {book.string()}}}}}));
  first.write_line(R"({"id":3,"cmd":"external_open_is_current","args":{"epoch":")" + epoch + R"("}})");
  EXPECT_EQ(next_json(first), (nlohmann::json{{"id", 3}, {"ok", true}}));
  // The other desktop commands answer through the same host.
  first.write_line(R"({"id":4,"cmd":"desktop_update_install"})");
  EXPECT_EQ(next_json(first), (nlohmann::json{{"id", 4}, {"error", "No software update is ready to install."}}));
  first.write_line(R"({"id":5,"cmd":"desktop_update_check","args":{"endpoint":"https://github.com/quiremark/quire-mark/releases/download/latest/latest.json"}})");
  EXPECT_EQ(next_json(first),
            (nlohmann::json{{"id", 5}, {"error", "Manifest URL does not match the expected GitHub release asset"}}));
  first.write_line(R"({"id":6,"cmd":"desktop_startup_enabled"})");
  EXPECT_EQ(next_json(first), (nlohmann::json{{"id", 6}, {"ok", false}}));
  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace qm::desktop
