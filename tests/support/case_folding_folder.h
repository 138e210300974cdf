// Folders on a file system that folds letter case, for the tests that show that a name one letter case
// apart from a stored one never replaces it there: ext4 with its casefold feature on a loop image (each
// folder marked with chattr +F), else exFAT through FUSE on a loop device. Each folder is bind-mounted
// where the test wants it, so that only that folder folds and the database stays on the ordinary disk.
//
// Needs root, a loop device and the tools (mkfs.ext4 and a kernel built with Unicode support, or
// mkfs.exfat and mount.exfat-fuse); where the machine cannot make such a folder, `reason()` says why and
// the test skips. Everything it mounts or attaches is undone when it ends, in reverse order. One thread.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace qm::testing_support {

class CaseFoldingFolder {
 public:
  // The image and the mount point go below `work`, which must outlive this.
  explicit CaseFoldingFolder(const std::filesystem::path& work) : work_(work) {
    std::filesystem::create_directories(work_);
    if (::geteuid() != 0) {
      reason_ = "a file system that folds case needs root to mount a loop image";
      return;
    }
    if (try_ext4_casefold() || try_exfat()) return;
    reason_ = "this machine makes no file system that folds case: " + tried_;
  }
  ~CaseFoldingFolder() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      // A file the program flushes in the background may hold a mount a moment longer: asked again for a
      // while, then detached lazily, so that nothing outlives the test.
      int tries = 0;
      while (run(*it) != 0 && (*it)[0] == "umount" && ++tries < 50) ::usleep(20'000);
      if (tries == 50) (void)run({"umount", "-l", it->back()});
    }
  }
  CaseFoldingFolder(const CaseFoldingFolder&) = delete;
  CaseFoldingFolder& operator=(const CaseFoldingFolder&) = delete;

  bool ready() const { return reason_.empty(); }
  // Why there is no such folder (empty when there is one).
  const std::string& reason() const { return reason_; }
  // Which file system folds: "ext4 casefold" or "exFAT".
  const std::string& kind() const { return kind_; }

  // Puts a new folding folder at `target` (made when missing, and empty): true when it is there.
  bool mount_at(const std::filesystem::path& target) {
    const std::filesystem::path folder = mount_ / ("folder" + std::to_string(++folders_));
    std::filesystem::create_directories(folder);
    if (kind_ == "ext4 casefold" && run({"chattr", "+F", folder.string()}) != 0) return false;
    std::filesystem::create_directories(target);
    if (run({"mount", "--bind", folder.string(), target.string()}) != 0) return false;
    undo_.push_back({"umount", target.string()});
    return true;
  }

 private:
  // Runs a program with its output in `output` (or dropped); its exit code, or -1.
  int run(const std::vector<std::string>& args, std::string* output = nullptr) const {
    const std::filesystem::path out = work_ / "program-output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    if (output != nullptr) {
      std::ifstream in(out);
      std::stringstream text;
      text << in.rdbuf();
      *output = text.str();
      while (!output->empty() && (output->back() == '\n' || output->back() == ' ')) output->pop_back();
    }
    return WEXITSTATUS(status);
  }

  // Once the file system is mounted at mount_ (to be unmounted at the end): whether two names one letter
  // case apart are one file there (in a folder marked first where the kind asks for that).
  bool mounted_and_folds() {
    undo_.push_back({"umount", mount_.string()});
    const std::filesystem::path probe = mount_ / "probe";
    std::filesystem::create_directories(probe);
    const bool marked = kind_ != "ext4 casefold" || run({"chattr", "+F", probe.string()}) == 0;
    if (marked) std::ofstream(probe / "Probe") << "upper";
    if (marked && std::filesystem::exists(probe / "probe")) return true;
    tried_ += kind_ + " does not fold here; ";
    return false;
  }

  bool try_ext4_casefold() {
    const std::filesystem::path image = work_ / "ext4.img";
    mount_ = work_ / "ext4";
    std::filesystem::create_directories(mount_);
    kind_ = "ext4 casefold";
    if (run({"truncate", "-s", "32M", image.string()}) != 0 ||
        run({"mkfs.ext4", "-q", "-O", "casefold", image.string()}) != 0) {
      tried_ += "mkfs.ext4 cannot make a casefold image; ";
      return false;
    }
    if (run({"mount", "-o", "loop", image.string(), mount_.string()}) != 0) {
      tried_ += "the kernel mounts no ext4 casefold image (no Unicode support); ";
      return false;
    }
    return mounted_and_folds();
  }

  bool try_exfat() {
    const std::filesystem::path image = work_ / "exfat.img";
    mount_ = work_ / "exfat";
    std::filesystem::create_directories(mount_);
    kind_ = "exFAT";
    if (run({"truncate", "-s", "32M", image.string()}) != 0 || run({"mkfs.exfat", image.string()}) != 0) {
      tried_ += "no mkfs.exfat (exfatprogs); ";
      return false;
    }
    std::string device;
    if (run({"losetup", "-f", "--show", image.string()}, &device) != 0 || device.empty()) {
      tried_ += "no loop device to attach an image to; ";
      return false;
    }
    undo_.push_back({"losetup", "-d", device});
    if (run({"mount.exfat-fuse", device, mount_.string()}) != 0) {
      tried_ += "mount.exfat-fuse (exfat-fuse) cannot mount exFAT through FUSE; ";
      return false;
    }
    return mounted_and_folds();
  }

  std::filesystem::path work_;
  std::filesystem::path mount_;
  std::string kind_;
  std::string reason_;
  std::string tried_;
  int folders_ = 0;
  std::vector<std::vector<std::string>> undo_;  // run from the last to the first
};

}  // namespace qm::testing_support
