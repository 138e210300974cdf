#include "commands/inline_commands.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/percent_encoding.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "json/writer.h"
#include "shell/exit_coordination.h"
#include "shell/paths.h"
#include "db/schema.h"

namespace qm::shell {

namespace {

// ---- text and JSON ------------------------------------------------------------------------------------

std::string json_string(std::string_view valid_utf8) {
  std::string out;
  json::append_escaped_string(out, valid_utf8);
  return out;
}

// ---- files ----------------------------------------------------------------------------------------------

using Fd = UniqueFd;

std::string errno_text(int err) { return io_error_text(std::error_code(err, std::system_category())); }

// Reads up to `limit` bytes from the start of an open file; returns false (errno set) on a read error.
bool read_up_to(int fd, std::uint64_t limit, std::string& out) {
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  if (!read_up_to(fd.get(), std::numeric_limits<std::uint64_t>::max(), out)) return std::nullopt;
  return out;
}

// The scheme of `text` when it reads as a URL: letters, digits, "+", "-" and "." after a leading letter,
// ended by ":". A one-letter scheme is a drive letter, not a URL.
std::optional<std::string> url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(std::tolower(u));
  }
  return scheme;
}

// The local path a file: URL names; nullopt for a URL that names no local file.
std::optional<std::string> file_url_path(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string host(rest.substr(0, slash));
    std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::string path = percent_decode(rest);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

Reply null_reply() { return ok_null(); }

}  // namespace

// ---- handlers -----------------------------------------------------------------------------------------

Reply set_status_bar_hidden(CommandCall& call) {
  (void)call.args().required<bool>("hidden");
  return null_reply();
}

Reply set_volume_key_capture(CommandCall& call) {
  (void)call.args().required<bool>("captured");
  return null_reply();
}

Reply set_traffic_lights_visible(CommandCall& call) {
  (void)call.args().required<bool>("visible");
  return null_reply();
}

Reply book_pick_start(CommandCall& call) {
  (void)call.args().required<std::int32_t>("generation");
  return null_reply();
}

Reply no_effect(CommandCall&) { return null_reply(); }

Reply optional_text_absent(CommandCall&) { return null_reply(); }

Reply checkpoint_schema_version(CommandCall&) { return OkJson{std::to_string(storage::kLatestSchemaVersion)}; }

Reply list_system_fonts(CommandCall&) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& family : system_font_families()) w.string(family);
  w.end_array();
  return OkJson{std::move(out)};
}

namespace {
std::filesystem::path log_dir_or_reject(CommandCall& call) {
  try {
    return call.app.paths().app_log_dir();
  } catch (const PathError& err) {
    throw TextRejection(fmt::format("log directory unavailable: {}", err.what()));
  }
}
}  // namespace

Reply diagnostics_log_dir(CommandCall& call) {
  return OkJson{json_string(utf8_lossy(log_dir_or_reject(call).native()))};
}

Reply diagnostics_read_logs(CommandCall& call) {
  return OkJson{log_excerpts_json(read_log_excerpts(log_dir_or_reject(call)))};
}

Reply read_book_head(CommandCall& call) {
  const auto args = call.args();
  const auto path = args.required<std::string>("path");
  const auto length = args.required<std::uint64_t>("length");
  return OkBytes{read_book_head_bytes(path, length)};
}

Reply window_input_revision(CommandCall& call) {
  if (!call.request.webview_window) throw TextRejection("current webview is not a WebviewWindow");
  if (call.request.window != "main") throw new_app_error("ui/unavailable", "Main window only");
  return null_reply();
}

Reply app_exit_confirm(CommandCall& call) {
  confirm_app_exit(call.app);
  return null_reply();
}

// ---- log diagnostics ------------------------------------------------------------------------------------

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
    const std::uint64_t keep = std::min(n, budget);
    std::string_view tail(*bytes);
    tail.remove_prefix(static_cast<std::size_t>(n - keep));
    out.push_back({std::move(c.name), c.modified_ms, utf8_lossy(tail), n > budget});
    budget -= keep;
  }
  return out;
}

std::string log_excerpts_json(const std::vector<LogFileExcerpt>& excerpts) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& e : excerpts) {
    w.begin_object();
    w.key("name");
    w.string(e.name);
    w.key("modifiedMs");
    w.uint64(e.modified_ms);
    w.key("text");
    w.string(e.text);
    w.key("truncated");
    w.boolean(e.truncated);
    w.end_object();
  }
  w.end_array();
  return out;
}

// ---- book head ------------------------------------------------------------------------------------------

Bytes read_book_head_bytes(std::string_view path, std::uint64_t length) {
  auto fail_open = [&](std::string_view reason) -> TextRejection {
    return TextRejection(fmt::format("Failed to open {}: {}", path, reason));
  };
  std::string file = std::string(path);
  if (auto scheme = url_scheme(path)) {
    if (*scheme != "file") throw fail_open("cannot use a URL to load files on desktop and iOS");
    auto local = file_url_path(path);
    if (!local) throw fail_open("invalid file URL");
    file = std::move(*local);
  }
  if (file.find('\0') != std::string::npos) throw fail_open(errno_text(EINVAL));
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw fail_open(errno_text(errno));
  std::string bytes;
  if (!read_up_to(fd.get(), std::min(length, kBookHeadLimit), bytes)) {
    throw TextRejection(fmt::format("Failed to read {}: {}", path, errno_text(errno)));
  }
  return Bytes(bytes.begin(), bytes.end());
}

// ---- fonts ----------------------------------------------------------------------------------------------

namespace {
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
}  // namespace

std::string choose_family_name(const std::vector<LocalizedName>& names, std::string_view user_locale) {
  if (names.empty()) return {};
  auto find = [&](std::string_view tag) -> const LocalizedName* {
    if (tag.empty()) return nullptr;
    for (const auto& n : names) {
      if (lower_ascii(n.lang) == tag) return &n;
    }
    return nullptr;
  };
  const std::string locale = lower_ascii(user_locale);
  // Font files name their languages mostly by the language alone ("en", "ja"); the user's locale usually
  // carries a region ("de-de"), so the language alone is the next best match.
  const std::string language = locale.substr(0, locale.find('-'));
  for (std::string_view tag : {std::string_view(locale), std::string_view(language), std::string_view("en-us"),
                               std::string_view("en")}) {
    if (const auto* n = find(tag)) return n->name;
  }
  return names.front().name;
}

std::string user_locale_tag() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value == nullptr || *value == '\0') continue;
    std::string tag(value);
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag == "C" || tag == "POSIX" || tag.size() <= 1) return {};
    std::ranges::replace(tag, '_', '-');
    return tag;
  }
  return {};
}

std::vector<std::string> system_font_families() {
  std::vector<std::string> out;
  if (FcInit() != FcTrue) return out;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, nullptr);
  FcFontSet* set = (pattern && objects) ? FcFontList(nullptr, pattern, objects) : nullptr;
  if (set != nullptr) {
    const std::string locale = user_locale_tag();
    out.reserve(static_cast<std::size_t>(set->nfont));
    for (int i = 0; i < set->nfont; ++i) {
      std::vector<LocalizedName> names;
      FcChar8* value = nullptr;
      for (int k = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, k, &value) == FcResultMatch; ++k) {
        LocalizedName n;
        n.name = utf8_lossy(reinterpret_cast<const char*>(value));
        FcChar8* lang = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FAMILYLANG, k, &lang) == FcResultMatch) {
          n.lang = reinterpret_cast<const char*>(lang);
        }
        names.push_back(std::move(n));
      }
      if (names.empty()) continue;  // a family without a name is skipped
      out.push_back(choose_family_name(names, locale));
    }
    FcFontSetDestroy(set);
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  return out;
}

}  // namespace qm::shell
