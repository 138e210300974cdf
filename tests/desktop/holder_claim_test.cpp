#include "desktop/holder_claim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/files.h"
#include "core/unique_fd.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

struct Folder {
  testing::TempDir dir;
  UniqueFd fd{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  fs::path at(std::string_view name) const { return dir.path() / name; }
  void put(std::string_view name, const std::string& text) const { std::ofstream(at(name)) << text; }
  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The record of a process of this boot that has ended.
LockHolder ended_holder() {
  LockHolder h = this_process_as_holder();
  h.pid = shell::testing::ended_process();
  return h;
}

std::string successor_of(const LockHolder& h) { return fmt::format("{}.{}", kHolderClaimName, h.token); }

// A free data folder is claimed under the first name; the claim's record is replaced in one step and the
// claim goes at its release, leaving nothing of its making behind.
TEST(HolderClaimTest, AFreeFolderIsClaimedRewrittenAndReleased) {
  Folder f;
  LockHolder me = this_process_as_holder();
  auto claim = HolderClaim::take(f.fd.get(), me);
  EXPECT_EQ(claim.name(), kHolderClaimName);
  EXPECT_EQ(read_file(f.at(kHolderClaimName)), encode_lock_holder(me));
  me.socket = "/run/user/0/com.quiremark.app/1-2.sock";
  claim.rewrite(me);
  EXPECT_EQ(read_file(f.at(kHolderClaimName)), encode_lock_holder(me));
  EXPECT_EQ(f.names(), std::vector<std::string>{std::string(kHolderClaimName)});
  claim.release();
  EXPECT_TRUE(f.names().empty());
}

// A chain of stale claims, each of which took the one before it over and then ended before it took the
// first name (a crash in the middle of a take-over): the next start follows it, takes the first name and
// removes the stale claims it passed. A live holder anywhere on the chain keeps it out, and nothing
// changes.
TEST(HolderClaimTest, AChainOfStaleClaimsIsFollowedAndALiveOneOnItKeepsTheStartOut) {
  const LockHolder me = this_process_as_holder();
  {
    Folder f;
    const LockHolder first = ended_holder(), second = ended_holder();
    f.put(kHolderClaimName, encode_lock_holder(first));
    f.put(successor_of(first), encode_lock_holder(second));
    auto claim = HolderClaim::take(f.fd.get(), me);
    EXPECT_EQ(claim.name(), kHolderClaimName);
    EXPECT_EQ(read_file(f.at(kHolderClaimName)), encode_lock_holder(me));
    EXPECT_EQ(f.names(), std::vector<std::string>{std::string(kHolderClaimName)});
    const NamedClaim newest = newest_claim(f.fd.get());
    EXPECT_EQ(newest.name, kHolderClaimName);
    EXPECT_EQ(newest.read.holder, me);
  }
  {
    Folder f;
    const LockHolder first = ended_holder();
    LockHolder live = this_process_as_holder();
    live.pid = ::getppid();
    int error = 0;
    live.start = process_start(live.pid, error).value_or(0);
    f.put(kHolderClaimName, encode_lock_holder(first));
    f.put(successor_of(first), encode_lock_holder(live));
    try {
      HolderClaim::take(f.fd.get(), me);
      ADD_FAILURE() << "the claim was taken";
    } catch (const ClaimHeld& e) {
      EXPECT_EQ(e.name(), successor_of(first));
      ASSERT_TRUE(e.holder().has_value());
      EXPECT_EQ(e.holder()->pid, live.pid);
    }
    EXPECT_EQ(read_file(f.at(kHolderClaimName)), encode_lock_holder(first));
    EXPECT_EQ(read_file(f.at(successor_of(first))), encode_lock_holder(live));
    EXPECT_EQ(f.names().size(), 2u);
    // A later launch reaches the live one.
    EXPECT_EQ(newest_claim(f.fd.get()).read.holder, live);
  }
}

// Whatever in the claim's place cannot be read as a record keeps the start out, naming why, and stays as
// it was: it may be the claim of a running copy of a later build.
TEST(HolderClaimTest, AClaimThatCannotBeReadKeepsTheStartOut) {
  const LockHolder me = this_process_as_holder();
  const std::string record = encode_lock_holder(me);
  struct Case {
    const char* what;
    std::function<void(const Folder&)> make;
    std::string why;
    bool cut_short;
  };
  const Case cases[] = {
      {"a record of a later build", [](const Folder& f) { f.put(kHolderClaimName, "quiremark-lock-holder 2\nx y\n"); },
       "it is of a form this build does not know (\"quiremark-lock-holder 2\")", false},
      {"a record larger than any",
       [&](const Folder& f) { f.put(kHolderClaimName, record + std::string(32 * 1024, 'x') + "\n"); },
       "it is larger than any record", false},
      {"a record cut short", [&](const Folder& f) { f.put(kHolderClaimName, record.substr(0, record.size() - 1)); },
       "it is cut short", true},
      {"an empty file", [](const Folder& f) { f.put(kHolderClaimName, ""); }, "it is empty", true},
      {"some other text", [](const Folder& f) { f.put(kHolderClaimName, "pid 12\n"); }, "it is no record of a holder",
       false},
      {"a folder", [](const Folder& f) { fs::create_directory(f.at(kHolderClaimName)); }, "it is not a regular file",
       false},
      {"a link to a record",
       [&](const Folder& f) {
         f.put("elsewhere", encode_lock_holder(ended_holder()));
         fs::create_symlink("elsewhere", f.at(kHolderClaimName));
       },
       "it is a symbolic link", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    c.make(f);
    const auto names = f.names();
    try {
      HolderClaim::take(f.fd.get(), me);
      ADD_FAILURE() << "the claim was taken";
    } catch (const ClaimHeld& e) {
      EXPECT_EQ(e.name(), kHolderClaimName);
      EXPECT_FALSE(e.holder().has_value());
      EXPECT_EQ(std::string(e.what()), c.why);
    }
    EXPECT_EQ(f.names(), names);
    const NamedClaim newest = newest_claim(f.fd.get());
    EXPECT_EQ(newest.read.kind, ClaimRead::Kind::Unreadable);
    EXPECT_EQ(newest.read.cut_short, c.cut_short);
  }
}

}  // namespace
}  // namespace qm::desktop
