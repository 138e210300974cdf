// OpenSSL and the threads that are still ending while the process exits: each executable starts OpenSSL
// without its cleanup at exit, so such a thread neither loses its state (a leak the address build
// reports) nor reaches OpenSSL's freed tables. The children below are this test program, run with one
// of them chosen; what it shows needs a real exit, which only a process of its own can give.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include "core/sha256.h"
#include "support/child_process.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Made before the child's first use of OpenSSL, so that it ends after whatever exit step OpenSSL
// registered then; it holds the exit there while the thread ends, and lets that thread work first.
struct HeldExit {
  std::shared_ptr<std::binary_semaphore> exit_began = std::make_shared<std::binary_semaphore>(0);
  std::shared_ptr<std::binary_semaphore> thread_done = std::make_shared<std::binary_semaphore>(0);
  ~HeldExit() {
    exit_began->release();
    (void)thread_done->try_acquire_for(2s);
    std::this_thread::sleep_for(400ms);
  }
};

// A thread whose error state OpenSSL made, still ending when the exit runs: its state must be freed.
TEST(OpensslExitChild, DISABLED_AThreadThatUsedOpensslEndsDuringTheExit) {
  static HeldExit held;
  auto used = std::make_shared<std::binary_semaphore>(0);
  std::thread([used, done = held.thread_done] {
    ERR_set_mark();
    (void)ERR_pop_to_mark();
    used->release();
    std::this_thread::sleep_for(150ms);
    done->release();
  }).detach();
  used->acquire();
}

// A thread that hashes while the exit runs, as a pool thread may: the digest must still be right.
TEST(OpensslExitChild, DISABLED_AThreadHashesDuringTheExit) {
  static HeldExit held;
  auto used = std::make_shared<std::binary_semaphore>(0);
  std::thread([used, began = held.exit_began, done = held.thread_done] {
    (void)sha256_hex("first");
    used->release();
    began->acquire();
    if (sha256_hex("abc") != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") {
      std::fputs("a digest taken during the exit was wrong\n", stderr);
    }
    done->release();
  }).detach();
  used->acquire();
}

TEST(OpensslExit, AThreadStillEndingWhenTheProcessExitsLeavesNoReport) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* child : {"DISABLED_AThreadThatUsedOpensslEndsDuringTheExit", "DISABLED_AThreadHashesDuringTheExit"}) {
    SCOPED_TRACE(child);
    shell::testing::ChildProcess run(
        self, {"--gtest_also_run_disabled_tests", std::string("--gtest_filter=OpensslExitChild.") + child},
        {{"PATH", "/usr/bin:/bin"}});
    run.close_stdin();
    while (run.read_line()) {
    }
    EXPECT_EQ(run.wait(), 0) << run.stderr_tail();
    // The address build's reports (LeakSanitizer's among them) go to the standard error.
    EXPECT_EQ(run.stderr_text().find("Sanitizer"), std::string::npos) << run.stderr_tail();
    EXPECT_EQ(run.stderr_text().find("wrong"), std::string::npos) << run.stderr_tail();
  }
}

}  // namespace
}  // namespace qm
