// Plugin trees on disk as the plugin host tests write and compare them: a file written with its parent
// folders, a file read back, and a whole tree as a map from '/'-separated relative path to content
// (regular files only; folders show through their files, links are reported as "<link>").
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace qm::testing_support {

inline void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using Tree = std::map<std::string, std::string>;

inline Tree tree_of(const std::filesystem::path& root) {
  Tree tree;
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).generic_string();
    if (e.is_symlink()) tree[rel] = "<link>";
    else if (e.is_regular_file()) tree[rel] = read_text_file(e.path());
  }
  return tree;
}

}  // namespace qm::testing_support
