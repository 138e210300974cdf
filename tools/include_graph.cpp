// The include-graph check of the source tree: reads every quoted #include of src/ and app/, maps each file
// and each included header to its folder, and refuses the tree when a folder includes a folder of its own
// layer or above it, when an engine folder includes a platform folder, when a header is not found, or when
// the folders include each other in a cycle. The layer table below is the architecture of the tree; a
// new folder is added to it in its place. Usage: qm_include_graph <repository root>. Prints each
// violation and exits 1, or prints the layer list and exits 0.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// From the bottom up. A folder may include only folders listed before it. Folders sharing a layer
// do not include each other.
struct Layer {
  std::vector<std::string_view> folders;
  bool platform = false;  // the platform side: the engine layers never include it
};

const std::vector<Layer>& layers() {
  static const std::vector<Layer> kLayers = {
      {{"core"}},
      {{"json"}},
      {{"context"}},
      {{"shell"}, true},
      {{"gtk_host"}, true},
      {{"db"}},
      {{"blobs"}},
      {{"events"}},
      // The domains, each above the ones it builds on.
      {{"settings"}},
      {{"covers"}},
      {{"web_images"}},
      {{"library"}},
      {{"metadata"}},
      {{"resources"}},
      {{"reading"}},
      {{"assistant"}},
      {{"identity"}},
      {{"plugin_data"}},
      {{"atomic"}},
      {{"sync"}},
      {{"secrets"}},
      {{"plugins"}},
      {{"local_api"}},
      {{"restore"}},
      {{"backup"}},
      {{"import"}},
      {{"desktop_preferences"}},
      // Desktop integration: domains below, the shell beside.
      {{"desktop"}},
      {{"commands"}},
      {{"app"}},
  };
  return kLayers;
}

// Folders whose files may include the platform side: desktop integration, commands and app.
bool may_include_platform(std::string_view folder) {
  return folder == "desktop" || folder == "commands" || folder == "app" || folder == "shell" ||
         folder == "gtk_host";
}

int layer_of(std::string_view folder) {
  const auto& all = layers();
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (auto f : all[i].folders)
      if (f == folder) return static_cast<int>(i);
  }
  return -1;
}

bool is_platform(std::string_view folder) {
  const int l = layer_of(folder);
  return l >= 0 && layers()[static_cast<std::size_t>(l)].platform;
}

// The quoted includes of one file.
std::vector<std::string> quoted_includes(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s(line);
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos || s[first] != '#') continue;
    s.remove_prefix(first + 1);
    s.remove_prefix(std::min(s.find_first_not_of(" \t"), s.size()));
    if (!s.starts_with("include")) continue;
    const auto open = s.find('"');
    if (open == std::string_view::npos) continue;  // <system> headers are outside the graph
    const auto close = s.find('"', open + 1);
    if (close == std::string_view::npos) continue;
    out.emplace_back(s.substr(open + 1, close - open - 1));
  }
  return out;
}

struct Checker {
  fs::path root;
  std::map<std::string, std::set<std::string>> edges;  // folder -> folders it includes
  std::map<std::pair<std::string, std::string>, std::string> example;  // one file per edge, for the report
  int violations = 0;
  std::set<std::string> unlisted;  // folders already reported as missing from the table

  void fail(const std::string& text) {
    std::printf("%s\n", text.c_str());
    ++violations;
  }

  // The folder of an included header: "db/query.h" is src/db; "app/x.h" is app; a bare name is the
  // including file's own folder.
  std::string folder_of_include(const std::string& inc, const std::string& own_folder, const fs::path& file) {
    const auto slash = inc.find('/');
    if (slash == std::string::npos) return fs::exists(file.parent_path() / inc) ? own_folder : std::string();
    const std::string head = inc.substr(0, slash);
    if (head == "app" && fs::exists(root / inc)) return "app";
    if (fs::exists(root / "src" / inc)) return head;
    return {};
  }

  void scan(const fs::path& dir, const std::string& top) {
    if (!fs::exists(dir)) return;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const auto ext = entry.path().extension();
      if (ext != ".h" && ext != ".cpp") continue;
      const fs::path rel = fs::relative(entry.path(), root);
      // src/<folder>/... or app/...
      const std::string folder = top == "app" ? std::string("app") : std::next(rel.begin())->string();
      if (layer_of(folder) < 0) {
        if (unlisted.insert(folder).second)
          fail("unlisted folder: " + folder + ", of " + rel.string() + " (add it to the layer table)");
        continue;
      }
      for (const auto& inc : quoted_includes(entry.path())) {
        const std::string to = folder_of_include(inc, folder, entry.path());
        if (to.empty()) {
          // Generated sources and headers next to the file are found by the compiler; anything else is
          // a header that does not exist.
          fail("unknown header: " + rel.string() + " includes \"" + inc + "\"");
          continue;
        }
        if (to == folder) continue;
        edges[folder].insert(to);
        example.try_emplace({folder, to}, rel.string() + " includes \"" + inc + "\"");
      }
    }
  }

  void check_layers() {
    for (const auto& [from, tos] : edges) {
      for (const auto& to : tos) {
        const std::string& where = example[{from, to}];
        const int lf = layer_of(from);
        const int lt = layer_of(to);
        if (lt < 0) {
          fail("unlisted folder " + to + ": " + where);
        } else if (lt >= lf) {
          fail("upward include (" + from + " -> " + to + "): " + where);
        } else if (is_platform(to) && !may_include_platform(from)) {
          fail("engine includes the platform (" + from + " -> " + to + "): " + where);
        }
      }
    }
  }

  // Depth-first search for a cycle among folders; reported once with its path.
  void check_cycles() {
    std::map<std::string, int> state;  // 0 new, 1 on the stack, 2 done
    std::vector<std::string> stack;
    bool found = false;
    std::function<void(const std::string&)> visit = [&](const std::string& f) {
      if (found) return;
      state[f] = 1;
      stack.push_back(f);
      for (const auto& to : edges[f]) {
        if (state[to] == 1) {
          std::string path;
          for (auto it = std::find(stack.begin(), stack.end(), to); it != stack.end(); ++it) path += *it + " -> ";
          fail("include cycle: " + path + to);
          found = true;
          return;
        }
        if (state[to] == 0) visit(to);
        if (found) return;
      }
      stack.pop_back();
      state[f] = 2;
    };
    for (const auto& [f, _] : edges)
      if (state[f] == 0) visit(f);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <repository root>\n", argv[0]);
    return 2;
  }
  Checker checker;
  checker.root = fs::path(argv[1]);
  checker.scan(checker.root / "src", "src");
  checker.scan(checker.root / "app", "app");
  checker.check_layers();
  checker.check_cycles();
  if (checker.violations > 0) {
    std::printf("%d include graph violation(s)\n", checker.violations);
    return 1;
  }
  std::printf("layers, from the bottom up:");
  for (const auto& layer : layers()) {
    std::printf(" ");
    for (auto f : layer.folders) std::printf("%.*s", static_cast<int>(f.size()), f.data());
    if (layer.platform) std::printf("(platform)");
  }
  std::printf("\n");
  return 0;
}
