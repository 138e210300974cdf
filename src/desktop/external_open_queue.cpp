#include "desktop/external_open_queue.h"

#include <curl/curl.h>

#include <memory>
#include <system_error>

#include "core/ascii.h"
#include "core/utf8.h"
#include "core/command_error.h"
#include "core/log.h"
#include "core/uuid.h"
#include "json/writer.h"

namespace qm::desktop {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// A "file:" URL to the local path it names; nothing when it is not a file URL of this machine.
std::optional<std::filesystem::path> file_url_to_path(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  const bool is_file = std::string_view(scheme) == "file";
  curl_free(scheme);
  if (!is_file) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const bool local = host == nullptr || *host == '\0' || iequals(host, "localhost");
    curl_free(host);
    if (!local) return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK) return std::nullopt;
  std::string path(raw);
  curl_free(raw);
  // A decoded NUL cannot be part of a file name.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path);
}


}  // namespace

ExternalOpenQueue::ExternalOpenQueue(std::vector<std::string> startup_paths)
    : state(ExternalOpenFields{new_uuid_v4(), std::move(startup_paths), ExternalFilePolicy::NotLoaded}) {}

std::string encode_external_open_take(const ExternalOpenTake& take) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("epoch");
  w.string(take.epoch);
  w.key("paths");
  w.begin_array();
  for (const auto& p : take.paths) w.string(p);
  w.end_array();
  w.end_object();
  return out;
}

bool is_supported_book_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (iends_with(name, ".fb2.zip")) return true;
  std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  for (std::string_view known : {"epub", "mobi", "prc", "azw3", "azw", "kf8", "fb2", "fbz", "cbz", "cbr", "txt",
                                 "html", "htm", "pdf", "text", "xhtml"}) {
    if (iequals(ext, known)) return true;
  }
  return false;
}

std::optional<std::string> external_open_path_from_arg(std::string_view argument,
                                                       const std::optional<std::filesystem::path>& working_dir) {
  if (argument.empty() || argument.front() == '-') return std::nullopt;
  std::filesystem::path path;
  if (argument.size() >= 5 && iequals(argument.substr(0, 5), "file:")) {
    auto local = file_url_to_path(argument);
    if (!local) return std::nullopt;
    path = std::move(*local);
  } else {
    path = std::filesystem::path(std::string(argument));
  }
  if (!path.is_absolute() && working_dir) path = *working_dir / path;
  if (!is_supported_book_file(path)) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return utf8_lossy(path.native());
}

std::vector<std::string> collect_startup_paths(const std::vector<std::string>& argv,
                                               const std::optional<std::filesystem::path>& working_dir) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (auto p = external_open_path_from_arg(argv[i], working_dir)) out.push_back(std::move(*p));
  }
  return out;
}

void on_second_instance(ExternalOpenHost& host, ExternalOpenQueue& queue, const std::vector<std::string>& arguments,
                        const std::optional<std::filesystem::path>& working_dir) {
  host.offer_deep_link(arguments);
  std::vector<std::string> candidates = collect_startup_paths(arguments, working_dir);
  bool announce = false;
  try {
    queue.state.with([&](ExternalOpenFields& f) {
      if (candidates.empty() || f.policy == ExternalFilePolicy::Refusing) return;
      for (auto& c : candidates) f.paths.push_back(std::move(c));
      announce = f.policy == ExternalFilePolicy::Accepting;
    });
  } catch (const CommandError& e) {
    log::error(kExternalOpenLogTarget, "Accepting external files failed: {}", e.display());
    return;
  }
  if (!announce) return;
  // The files stay queued whatever happens to the window or the event; the next take finds them.
  try {
    host.bring_main_window_forward();
  } catch (...) {
  }
  try {
    host.emit_external_open_request();
  } catch (...) {
  }
}

ExternalOpenTake take_external_open_files(ExternalOpenQueue& queue) {
  return queue.state.with([](ExternalOpenFields& f) {
    if (f.policy == ExternalFilePolicy::NotLoaded) {
      throw new_app_error("settings/unavailable", "External file policy has not loaded");
    }
    ExternalOpenTake take{f.epoch, std::move(f.paths)};
    f.paths.clear();
    return take;
  });
}

bool is_current_external_open(ExternalOpenQueue& queue, std::string_view epoch) {
  return queue.state.with([&](const ExternalOpenFields& f) {
    return f.policy == ExternalFilePolicy::Accepting && f.epoch == epoch;
  });
}

void check_external_open_admission(ExternalOpenQueue& queue, const std::optional<std::string>& epoch) {
  if (epoch && !is_current_external_open(queue, *epoch)) {
    throw new_app_error("ui/unavailable", "External file request was revoked before native import admission");
  }
}

void set_external_file_policy(ExternalOpenFields& fields, bool enabled, bool withdraw) {
  const auto wanted = enabled ? ExternalFilePolicy::Accepting : ExternalFilePolicy::Refusing;
  if (fields.policy != wanted) {
    fields.epoch = new_uuid_v4();
    fields.policy = wanted;
  }
  if (!enabled) fields.paths.clear();
  if (withdraw) {
    fields.paths.clear();
    fields.epoch = new_uuid_v4();
  }
}

}  // namespace qm::desktop
