/*
 * Checks the text of the scripts returned by plugin_global_scripts without running them: first
 * their count and bytes, then the names in the first script, then the guard and the defined member
 * in each later one. Most names are formatted in from shell_names, so a constant changed there
 * fails here until the script text follows.
 */
#include "context/page_scripts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "context/shell_names.h"

namespace qm::context {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(PageScripts, ElevenAsciiScriptsEachEndingInALineFeed) {
  const PluginGlobalScripts scripts = plugin_global_scripts();
  ASSERT_EQ(scripts.size(), 11u);
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(i);
    // Fatal on purpose: back() on an empty script is undefined.
    ASSERT_FALSE(scripts[i].empty());
    EXPECT_EQ(scripts[i].back(), '\n');
    for (char c : scripts[i]) {
      // Read as unsigned, a byte such as 0xE2 is reported as 226 and not as a negative number
      // where char is signed. A tab or a carriage return fails as well.
      const auto b = static_cast<unsigned char>(c);
      ASSERT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7f)) << "byte " << int(b);
    }
  }
}

// The page and the shell name the page-global object, the bridges and the reserved names alike.
TEST(PageScripts, CoreScriptCreatesTheGlobalObjectUnderTheShellsNames) {
  const std::string_view core = plugin_global_scripts()[0];
  using namespace shell_names;
  // In a format string the doubled brace stands for one, so the text looked for ends in a single
  // opening brace.
  EXPECT_TRUE(contains(core, fmt::format("window.{} = {{", kPageGlobalObject)));
  EXPECT_TRUE(contains(core, fmt::format("window.{}", kInternalsBridge)));
  EXPECT_TRUE(contains(core, fmt::format("window.{}.unregisterListener", kEventPluginBridge)));
  EXPECT_TRUE(contains(core, fmt::format("'{}'", kToIpcKey)));
  EXPECT_TRUE(contains(core, fmt::format("'{}'", kEventPrefix)));
  EXPECT_TRUE(contains(core, fmt::format("window.{}", kInsideShellMarker)));
  EXPECT_TRUE(contains(core, fmt::format("{}: () => invoke('plugin:app|{}')", kShellVersionPageFunction,
                                         kShellVersionCommand)));
}

// Scripts 2 to 11 each add one member, in the shell's order, and do nothing without the global object.
TEST(PageScripts, PluginScriptsInOrderEachGuardedByTheGlobalObject) {
  const char* members[] = {"autostart", "clipboardManager", "deepLink", "dialog", "fs",
                           "http",      "log",              "opener",   "process", "updater"};
  const PluginGlobalScripts scripts = plugin_global_scripts();
  for (std::size_t i = 0; i < std::size(members); ++i) {
    SCOPED_TRACE(members[i]);
    // The core script holds index 0, so members[0] is looked for in scripts[1] and members[9] in
    // scripts[10].
    const std::string_view script = scripts[i + 1];
    // The line feed and the two-space indent are part of the match, so reformatting a script
    // breaks this check.
    EXPECT_TRUE(contains(script, fmt::format("const api = window.{};\n  if (!api) return;", shell_names::kPageGlobalObject)));
    EXPECT_TRUE(contains(script, fmt::format("Object.defineProperty(api, '{}', {{", members[i])));
  }
}

}  // namespace
}  // namespace qm::context
