#include "shell/last_words.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "core/files.h"
#include "shell/panic_hook.h"
#include "support/temp_dir.h"

namespace qm::shell {
namespace {

// Where the words of the child process a death test runs are written: a file of the test's folder, which
// the child (the test program run again up to the case) learns from its environment.
constexpr const char* kMarker = "QM_LAST_WORDS_TEST_MARKER";
std::atomic<int> g_said{0};

// Last words as a step of the program's would say them: only async-signal-safe calls.
void mark() {
  g_said.fetch_add(1);
  const int fd = ::open(std::getenv(kMarker), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::write(fd, "said\n", 5);
    ::close(fd);
  }
}

void stuck() {
  for (;;) ::pause();
}

std::string marks(const std::string& path) { return std::filesystem::exists(path) ? read_file(path) : ""; }

// The words are said once however many ends ask for them; a step that never returns (a mount that no
// longer answers) holds no end longer than the bound; a panic's abort says them. Each case in a process
// of its own: the words are said once a process.
TEST(LastWordsTest, SaidOnceBoundedAndAtAPanicsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The folder is the parent's: the child, which runs the test again up to its case, finds it set.
  std::optional<testing::TempDir> dir;
  if (std::getenv(kMarker) == nullptr) {
    dir.emplace();
    ::setenv(kMarker, (dir->path() / "said").string().c_str(), 1);
  }
  const std::string marker = std::getenv(kMarker);
  EXPECT_EXIT(
      {
        set_last_words(&mark);
        say_last_words();
        say_last_words();
        std::_Exit(g_said.load() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(marks(marker), "said\n");
  EXPECT_EXIT(
      {
        set_last_words(&stuck);
        say_last_words(std::chrono::milliseconds(50));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_DEATH(
      {
        set_last_words(&mark);
        install_panic_logger();
        std::terminate();
      },
      "terminate called without an active exception");
  EXPECT_EQ(marks(marker), "said\nsaid\n");
  ::unsetenv(kMarker);
}

}  // namespace
}  // namespace qm::shell
