// `quiremark --help` and `quiremark --version` answer on the standard output and end with 0 before anything
// of a run: no data folder, lock, log file or hand-over, whether an instance runs on the same data folder or
// not. The first of the two on the command line answers; the other arguments change nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/headless_peer.h"
#include "support/temp_dir.h"

namespace qm::app {
namespace {

using testing_support::TempDir;

// Everything the program wrote on its standard output, its input closed at once.
std::string output_of(shell::testing::ChildProcess& child) {
  child.close_stdin();
  std::string out;
  while (auto line = child.read_line()) out += *line + "\n";
  return out;
}

TEST(LaunchOptions, HelpAndVersionAnswerBeforeAnythingOfARun) {
  TempDir inputs;  // the book named beside the option, outside the program's tree
  const std::string book = (inputs.path() / "book.epub").string();
  { std::ofstream(book) << "epub"; }
  const std::string version = std::string("Quiremark ") + QM_VERSION + "\n";
  struct Case {
    std::vector<std::string> args;
    bool help;  // else the version
  };
  const Case cases[] = {
      {{"--help"}, true},
      {{"--version"}, false},
      {{"--headless", book, "--help"}, true},
      {{book, "--version", "--help"}, false},
  };
  for (const bool instance_runs : {false, true}) {
    SCOPED_TRACE(instance_runs ? "an instance runs" : "no instance runs");
    TempDir root;
    std::optional<shell::testing::HeadlessPeer> running;
    if (instance_runs) {
      running.emplace(root.path());
      ASSERT_EQ(running->call("external_open_take")["ok"]["paths"], nlohmann::json::array());
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args.front() + " … " + c.args.back());
      shell::testing::ChildProcess child(QM_EXECUTABLE_PATH, c.args, shell::testing::isolated_environment(root.path()));
      const std::string out = output_of(child);
      EXPECT_EQ(child.wait(), 0) << child.stderr_tail();
      EXPECT_EQ(child.stderr_text(), "");
      if (c.help) {
        for (const std::string said : {"Usage: quiremark [--headless] [BOOK | quiremark://LINK]...", "--headless",
                                       "--version", ".epub", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
          EXPECT_NE(out.find(said), std::string::npos) << said << " in:\n" << out;
        }
      } else {
        EXPECT_EQ(out, version);
      }
      if (instance_runs) {
        // Nothing was handed over: the book beside the option is not the running instance's.
        EXPECT_EQ(running->call("external_open_take")["ok"]["paths"], nlohmann::json::array());
      } else {
        // Nothing but the runtime folder the environment makes, empty.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1);
        EXPECT_TRUE(std::filesystem::is_empty(root.path() / "run"));
      }
    }
    if (running) {
      EXPECT_EQ(running->end_input_and_wait(), 0);
    }
  }
}

}  // namespace
}  // namespace qm::app
