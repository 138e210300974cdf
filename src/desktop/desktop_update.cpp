/*
 * Checks for, holds and installs one update, turning each UpdateError into a text that names the
 * failed step. A check validates the caller's endpoint if there is one, builds an updater, asks it
 * and stores the answer in the shared state. An install moves that answer out again, so a check
 * that found something has to come before each install.
 */
#include "desktop/desktop_update.h"

#include <fmt/format.h>

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

#include "context/app_config.h"
#include "core/ascii.h"
#include "json/encode.h"

namespace qm::desktop {
namespace {

constexpr std::string_view kMismatch = "Manifest URL does not match the expected GitHub release asset";

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // An absent part and a failed read both give nullopt, so callers can treat has_value() as "this
  // part is present". The text is copied because curl owns the buffer until curl_free.
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Accepts "beta", or a "v" followed directly by a digit: "v1.2.0" passes, while "v", "vx" and
// "1.2.0" do not. The size test keeps tag[1] in range.
bool is_allowed_tag(std::string_view tag) {
  if (tag == "beta") return true;
  return tag.size() >= 2 && tag[0] == 'v' && tag[1] >= '0' && tag[1] <= '9';
}

// Runs `f` on the held update; a poisoned lock is a fault of the task, not an answer of the command.
template <class F>
decltype(auto) with_update(DesktopUpdateState& state, F&& f) {
  // Tested before the lock is used, so that the task fails with this fixed text.
  if (state.update.poisoned()) throw std::runtime_error(std::string(kDesktopUpdateStatePoisoned));
  return state.update.with(std::forward<F>(f));
}

}  // namespace

std::string encode_desktop_update_info(const std::optional<DesktopUpdateInfo>& info) {
  return json::encode_json_text(info);
}

std::string encode_desktop_update_progress(const DesktopUpdateProgress& p) { return json::encode_json_text(p); }

const UpdaterSettings& embedded_updater_settings() {
  // The static local is initialised once even when several threads arrive together; later calls
  // return the same object.
  static const UpdaterSettings settings = [] {
    const auto config = context::parse_app_config(context::app_config_document());
    UpdaterSettings s{updater_config_from(config), {}};
    s.options.current_version = config.version.value_or("0.0.0");
    return s;
  }();
  return settings;
}

std::expected<std::string, std::string> check_update_download_url(std::string_view endpoint) {
  // The same library that will fetch the URL parses it, so the check and the request agree on what it names.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // The flag lets curl parse schemes it cannot fetch, so such a URL is turned down by the scheme
  // comparison below with the mismatch text, not as an invalid URL.
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, std::string(endpoint).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(fmt::format("Invalid manifest URL: {}", curl_url_strerror(rc)));
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  const auto path = url_part(url.get(), CURLUPART_PATH);
  // Host names ignore case but the comparison below does not: "GitHub.com" has to become
  // "github.com" to match. The path keeps its case and must match exactly.
  if (host) *host = ascii_lower(*host);
  // The parser drops an empty "#", so the text itself is asked as well: a literal "#" always starts one.
  const bool has_query = url_part(url.get(), CURLUPART_QUERY).has_value();
  const bool has_fragment = url_part(url.get(), CURLUPART_FRAGMENT).has_value() ||
                            endpoint.find('#') != std::string_view::npos;
  const std::string prefix = fmt::format("/{}/quire-mark/releases/download/", kReleaseOwner);
  constexpr std::string_view kSuffix = "/latest.json";
  // A missing scheme or host is an empty optional, which compares unequal to the expected text, so
  // only path needs its own presence test.
  bool ok = scheme == "https" && host == kReleaseHost && path && path->starts_with(prefix) && !has_query &&
            !has_fragment;
  if (ok) {
    const std::string_view rest = std::string_view(*path).substr(prefix.size());
    const auto slash = rest.find('/');
    // The first slash ends the tag, and all that follows must equal the suffix. For
    // "v1.2.0/latest.json" the slash is at 6 and the tag is "v1.2.0"; for "v1/x/latest.json" the
    // remainder is "/x/latest.json", which is refused.
    ok = slash != std::string_view::npos && rest.substr(slash) == kSuffix && is_allowed_tag(rest.substr(0, slash));
  }
  if (!ok) return std::unexpected(std::string(kMismatch));
  return url_part(url.get(), CURLUPART_URL).value_or(std::string(endpoint));
}

std::expected<std::optional<DesktopUpdateInfo>, std::string> desktop_update_check(
    DesktopUpdateState& state, const UpdaterConfig& config, const UpdaterOptions& options,
    const std::optional<std::string>& endpoint) {
  UpdaterBuilder builder(config, options);
  if (endpoint) {
    auto url = check_update_download_url(*endpoint);
    if (!url) return std::unexpected(url.error());
    try {
      builder.endpoints({*url});
    } catch (const UpdateError& e) {
      return std::unexpected(fmt::format("Could not set the update endpoint: {}", e.what()));
    }
  }
  std::optional<Updater> updater;
  try {
    updater = builder.build();
  } catch (const UpdateError& e) {
    return std::unexpected(fmt::format("Could not start the update check: {}", e.what()));
  }
  std::optional<Update> found;
  try {
    found = updater->check();
  } catch (const UpdateError& e) {
    return std::unexpected(fmt::format("Update check failed: {}", e.what()));
  }
  std::optional<DesktopUpdateInfo> info;
  // Built before the move below, which leaves found without its contents. The failures above
  // return earlier and so keep a previously held update in place.
  if (found) info = DesktopUpdateInfo{found->current_version, found->version};
  {
    // A check that finds nothing also discards an update found earlier.
    with_update(state, [&](std::optional<Update>& held) { held = std::move(found); });
  }
  return info;
}

std::expected<void, std::string> desktop_update_install(DesktopUpdateState& state, const ProgressEmitter& emit) {
  std::optional<Update> update;
  {
    // Swapping with an empty optional takes the update and clears the state in one locked step, so
    // two installs cannot get the same update. A failed install does not put it back; another
    // check is needed first.
    with_update(state, [&](std::optional<Update>& held) { update.swap(held); });
  }
  if (!update) return std::unexpected(std::string("No software update is ready to install."));
  auto send = [&](const DesktopUpdateProgress& p) {
    try {
      emit(p);
    } catch (...) {
      // Progress is advisory; a webview that cannot take it does not stop the download.
    }
  };
  std::uint64_t downloaded = 0;
  try {
    update->download_and_install(
        [&](std::size_t length, std::optional<std::uint64_t> total) {
          // The callback gets the length of each chunk, while the event carries the running sum:
          // chunks of 100 and 50 report 100, then 150.
          downloaded += length;
          send(DesktopUpdateProgress{downloaded, total, false});
        },
        // The final event carries 0 and null, not the byte count and the size.
        [&] { send(DesktopUpdateProgress{0, std::nullopt, true}); });
  } catch (const UpdateError& e) {
    return std::unexpected(fmt::format("Update install failed: {}", e.what()));
  }
  return {};
}

}  // namespace qm::desktop
