// Plugin trees on disk as the plugin host tests write and compare them: a plugin's manifest text, a file
// written with its parent folders, a file read back, and a whole tree as a map from '/'-separated
// relative path to content (regular files only; folders show through their files, links are reported as
// "<link>").
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

namespace qm::testing_support {

// The manifest of an installable plugin: its "id", the "schemaVersion" 1 every installed plugin keeps
// (staging refuses a manifest without one), and `members`, the text of further members ("" for none),
// e.g. installable_plugin_manifest("reader", R"("name":"Reader")").
inline std::string installable_plugin_manifest(std::string_view id, std::string_view members = "") {
  std::string text = R"({"id":")" + std::string(id) + R"(","schemaVersion":1)";
  if (!members.empty()) text.append(",").append(members);
  return text + "}";
}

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
