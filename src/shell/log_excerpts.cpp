/*
 * Collects log file tails in two passes: the first lists matching files with their modification
 * times, the second reads them newest first until the shared byte budget is spent. A file that
 * fails in either pass is left out without ending the whole.
 */
#include "shell/log_excerpts.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>

#include "core/command_error.h"
#include "core/files.h"
#include "core/utf8.h"
#include "json/encode.h"

namespace qm::shell {

namespace {
// Turns the read error into an empty result, so a file that vanished since it was listed costs no
// budget.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const CommandError&) {
    return std::nullopt;
  }
}
}  // namespace

std::vector<LogFileExcerpt> read_log_excerpts(const std::filesystem::path& dir) {
  struct Candidate {
    std::filesystem::path path;
    std::string name;
    std::uint64_t modified_ms;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    // The mended name is for matching and display; the file is opened through the untouched path.
    std::string name = utf8_lossy(path.filename().native());
    if (name.size() < 9 || !name.starts_with("quiremark") || !name.ends_with(".log")) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (st.st_mtim.tv_sec < 0) continue;  // before 1970 has no place on the unsigned scale
    const std::uint64_t ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    candidates.push_back({path, std::move(name), ms});
  }
  std::ranges::stable_sort(candidates, std::greater<>{}, &Candidate::modified_ms);

  std::vector<LogFileExcerpt> out;
  std::uint64_t budget = kLogExcerptBudget;
  for (auto& c : candidates) {
    if (budget == 0) break;
    auto bytes = read_whole_file(c.path);
    if (!bytes) continue;
    const std::uint64_t n = bytes->size();
    // With 262144 left, a newest file of 200000 bytes is kept whole; a second of 100000 then gives
    // its last 62144 and is marked truncated, and the loop stops.
    const std::uint64_t keep = std::min(n, budget);
    std::string_view tail(*bytes);
    tail.remove_prefix(static_cast<std::size_t>(n - keep));
    // The cut may fall inside a character, whose leftover bytes then become U+FFFD. The budget
    // counts bytes read, so the mended text can be longer.
    out.push_back({std::move(c.name), c.modified_ms, utf8_lossy(tail), n > budget});
    budget -= keep;
  }
  return out;
}

std::string log_excerpts_json(const std::vector<LogFileExcerpt>& excerpts) { return json::encode_json_text(excerpts); }

}  // namespace qm::shell
