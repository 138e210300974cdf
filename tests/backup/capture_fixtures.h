// Fixtures of the member, capture and inventory tests: files, links and FIFOs written into a temporary
// data directory, a plugin tree with its manifest, the six shipped plugins written the way the plugin
// host writes them, digests cross-checked with `sha256sum`, and checkpoints that count their calls or
// act between two reads.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backup/bundled_programs.h"
#include "plugins/bundled_plugins.h"
#include "support/plugin_trees.h"

namespace qm::backup::testing {

namespace fs = std::filesystem;
using testing_support::read_text_file;
using testing_support::write_text_file;

inline void append_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

inline void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

inline void make_link(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// A plugin directory with a manifest naming `id` (and the schema version every installed plugin keeps)
// and the given further files.
inline void write_plugin(const fs::path& plugin_dir, std::string_view id, const std::vector<std::pair<std::string, std::string>>& files = {}) {
  write_text_file(plugin_dir / "manifest.json", testing_support::installable_plugin_manifest(id, R"("name":"x")"));
  for (const auto& [name, text] : files) write_text_file(plugin_dir / name, text);
}

// The shipped plugins written into `data_dir`/"bundled-plugins" as the plugin host writes them.
inline fs::path write_shipped_plugins(const fs::path& data_dir) {
  const auto root = plugins::extract_bundled_plugins(data_dir, "test-version", plugins::embedded_bundled_plugins());
  if (!root) throw std::runtime_error("shipped plugins were not written");
  return *root;
}

inline BundledProgramSource shipped_source(const fs::path& data_dir) { return {data_dir / "bundled-plugins", true}; }

// The digest `sha256sum` gives the file.
inline std::string sha256sum_of(const fs::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  char digest[65] = {};
  const std::size_t got = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  if (got != 64) throw std::runtime_error("sha256sum gave no digest");
  return std::string(digest, 64);
}

// SHA-256 of no bytes.
inline constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A checkpoint that counts its calls and runs `between` at the given call (1 = the first).
struct CountingCheckpoint {
  int calls = 0;
  int act_at = 0;
  std::function<void()> between;
  std::function<void()> fn() {
    return [this] {
      ++calls;
      if (calls == act_at && between) between();
    };
  }
};

}  // namespace qm::backup::testing
