// The include-graph check of the source tree: reads every quoted #include of src/ and app/, maps each file
// and each included header to its folder (a sub-folder such as src/shell/plugins is a node of its own),
// and refuses the tree when a folder includes a folder of a higher tier, when an engine folder includes
// the platform, when a folder includes one of its own tier that the table does not list among its uses,
// when a header is not found, or when the folders include each other in a cycle. The tier table below is
// the architecture of the tree; a new folder is added to it in its tier, with the folders of that tier it
// builds on. Usage: qm_include_graph <repository root>. Prints each violation and exits 1, or prints the
// table and exits 0.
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

// From the bottom up. A folder may include any folder of a lower tier, and of its own tier only the
// folders listed as its uses. The engine is the foundation, the spine and the domains; it never includes
// the platform.
enum class Tier { Foundation, Spine, Domains, Platform, Composition };

constexpr std::string_view tier_name(Tier t) {
  switch (t) {
    case Tier::Foundation: return "foundation";
    case Tier::Spine: return "spine";
    case Tier::Domains: return "domains";
    case Tier::Platform: return "platform";
    case Tier::Composition: return "composition";
  }
  return "";
}

struct Node {
  std::string_view folder;  // below src/ ("shell/plugins"), or "app"
  Tier tier;
  std::vector<std::string_view> uses = {};  // folders of the same tier it may include
};

const std::vector<Node>& nodes() {
  static const std::vector<Node> kNodes = {
      // Plain values and helpers every part shares.
      {"core", Tier::Foundation},
      {"json", Tier::Foundation, {"core"}},
      // The connection, schema and migrations, the blob store and the event log.
      {"db", Tier::Spine},
      {"db/migrations", Tier::Spine, {"db"}},
      {"blobs", Tier::Spine, {"db"}},
      {"events", Tier::Spine, {"db", "blobs"}},
      // The domains, each with the domains it builds on.
      {"settings", Tier::Domains},
      {"covers", Tier::Domains},
      {"web_images", Tier::Domains},
      {"metadata", Tier::Domains, {"covers"}},
      {"library", Tier::Domains, {"covers"}},
      {"resources", Tier::Domains, {"covers", "library"}},
      {"reading", Tier::Domains, {"library"}},
      {"assistant", Tier::Domains, {"library"}},
      {"plugin_data", Tier::Domains, {"settings"}},
      {"atomic", Tier::Domains, {"settings", "plugin_data"}},
      {"sync", Tier::Domains},
      {"secrets", Tier::Domains, {"settings", "plugin_data"}},
      {"plugins", Tier::Domains, {"plugin_data"}},
      {"local_api", Tier::Domains},
      {"backup", Tier::Domains, {"library", "plugins", "reading", "secrets"}},
      // The restore, one sub-folder per step: what every step shares, the managed files and the restore
      // facts the later steps write, then the steps in the order a restore runs them. A step builds only
      // on the folders listed before it, so no earlier step reaches into a later one.
      {"restore/base", Tier::Domains, {"backup", "plugin_data", "plugins", "secrets"}},
      {"restore/files", Tier::Domains, {"backup", "plugins"}},
      {"restore/facts", Tier::Domains, {"backup", "restore/base"}},
      {"restore/1_plan", Tier::Domains, {"backup", "plugins", "reading", "secrets", "restore/base"}},
      {"restore/2_review", Tier::Domains, {"backup", "restore/base", "restore/1_plan"}},
      {"restore/3_check", Tier::Domains, {"backup", "plugins", "restore/base", "restore/1_plan"}},
      {"restore/4_programs", Tier::Domains,
       {"backup", "plugin_data", "plugins", "restore/base", "restore/files", "restore/1_plan"}},
      {"restore/5_apply", Tier::Domains,
       {"backup", "plugin_data", "secrets", "settings", "restore/base", "restore/files", "restore/facts",
        "restore/1_plan", "restore/3_check", "restore/4_programs"}},
      {"import", Tier::Domains, {"covers", "library", "metadata"}},
      // The application context, the window shell and its host, desktop integration.
      {"context", Tier::Platform},
      {"shell", Tier::Platform, {"context"}},
      {"shell/plugins", Tier::Platform, {"context", "shell"}},
      {"gtk_host", Tier::Platform, {"context", "shell", "shell/plugins"}},
      {"desktop", Tier::Platform, {"context", "shell", "shell/plugins"}},
      // The command bodies and the composition root.
      {"commands", Tier::Composition},
      {"app", Tier::Composition, {"commands"}},
  };
  return kNodes;
}

const Node* node_of(std::string_view folder) {
  for (const auto& n : nodes())
    if (n.folder == folder) return &n;
  return nullptr;
}

bool is_engine(const Node& n) { return n.tier < Tier::Platform; }

bool may_use(const Node& from, std::string_view to) {
  return std::find(from.uses.begin(), from.uses.end(), to) != from.uses.end();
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

  // The folder of an included header: "db/query.h" is src/db, "shell/plugins/channel.h" is
  // src/shell/plugins; "app/x.h" is app; a bare name is the including file's own folder.
  std::string folder_of_include(const std::string& inc, const std::string& own_folder, const fs::path& file) {
    const auto slash = inc.rfind('/');
    if (slash == std::string::npos) return fs::exists(file.parent_path() / inc) ? own_folder : std::string();
    const std::string dir = inc.substr(0, slash);
    if (inc.starts_with("app/") && fs::exists(root / inc)) return dir;
    if (fs::exists(root / "src" / inc)) return dir;
    return {};
  }

  void scan(const fs::path& dir, const std::string& top) {
    if (!fs::exists(dir)) return;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const auto ext = entry.path().extension();
      if (ext != ".h" && ext != ".cpp") continue;
      const fs::path rel = fs::relative(entry.path(), root);
      // src/<folder>[/<sub-folder>...]/file, or app/...
      const std::string folder = top == "app" ? fs::relative(entry.path().parent_path(), root).generic_string()
                                              : fs::relative(entry.path().parent_path(), dir).generic_string();
      if (node_of(folder) == nullptr) {
        if (unlisted.insert(folder).second)
          fail("unlisted folder: " + folder + ", of " + rel.string() + " (add it to the tier table)");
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

  // The table itself: every use names a folder of the same tier listed before it, so the uses within a
  // tier can never form a cycle.
  void check_table() {
    const auto& all = nodes();
    for (std::size_t i = 0; i < all.size(); ++i) {
      for (auto use : all[i].uses) {
        const auto earlier = std::find_if(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i),
                                          [&](const Node& n) { return n.folder == use; });
        if (earlier == all.begin() + static_cast<std::ptrdiff_t>(i) || earlier->tier != all[i].tier)
          fail("tier table: " + std::string(all[i].folder) + " uses " + std::string(use) +
               ", which is not listed before it in the " + std::string(tier_name(all[i].tier)) + " tier");
      }
    }
  }

  void check_tiers() {
    for (const auto& [from, tos] : edges) {
      const Node& f = *node_of(from);
      for (const auto& to : tos) {
        const std::string& where = example[{from, to}];
        const Node* t = node_of(to);
        if (t == nullptr) {
          fail("unlisted folder " + to + ": " + where);
        } else if (is_engine(f) && !is_engine(*t)) {
          fail("engine includes the platform (" + from + " -> " + to + "): " + where);
        } else if (t->tier > f.tier) {
          fail("upward include (" + from + " -> " + to + "): " + where);
        } else if (t->tier == f.tier && !may_use(f, to)) {
          fail("undeclared use within the " + std::string(tier_name(f.tier)) + " tier (" + from + " -> " + to +
               "): " + where + " (list " + to + " among the uses of " + from + ", or move the code)");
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
  checker.check_table();
  checker.check_tiers();
  checker.check_cycles();
  if (checker.violations > 0) {
    std::printf("%d include graph violation(s)\n", checker.violations);
    return 1;
  }
  std::printf("tiers, from the bottom up:\n");
  std::string_view tier;
  for (const auto& n : nodes()) {
    if (tier_name(n.tier) != tier) {
      tier = tier_name(n.tier);
      std::printf("%.*s:\n", static_cast<int>(tier.size()), tier.data());
    }
    std::printf("  %.*s", static_cast<int>(n.folder.size()), n.folder.data());
    const char* sep = " (uses ";
    for (auto u : n.uses) {
      std::printf("%s%.*s", sep, static_cast<int>(u.size()), u.data());
      sep = ", ";
    }
    std::printf("%s\n", n.uses.empty() ? "" : ")");
  }
  return 0;
}
