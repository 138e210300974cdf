#include "desktop/updater.h"

#include <fmt/format.h>

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "context/app_config.h"
#include "context/app_context.h"
#include "core/base64.h"
#include "desktop/minisign.h"
#include "json/writer.h"

namespace qm::desktop {
namespace {

// Release manifests are small; a bound keeps a hostile server from filling memory.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

std::optional<context::SemanticVersion> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  return context::parse_semantic_version(text);
}

// Pre-release identifiers by semantic-versioning precedence.
int compare_pre_release(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto next = [](std::string_view& s) {
    const auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    return id;
  };
  auto numeric = [](std::string_view id) {
    return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
  };
  while (!a.empty() || !b.empty()) {
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    const auto x = next(a), y = next(b);
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

void check_url_parses(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw UpdateError(fmt::format("invalid URL {}: {}", url, curl_url_strerror(rc)));
}

std::string manifest_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    throw UpdateError(fmt::format("the release manifest has no valid \"{}\"", key));
  }
  return it->get<std::string>();
}

// The manifest's signature: the signature file Base64-encoded as a whole, or the file's text itself.
std::string signature_text(const std::string& value) {
  if (value.starts_with("untrusted comment:")) return value;
  const auto decoded = base64_decode(value);
  if (!decoded) throw UpdateError("the release manifest's signature is not valid Base64");
  return std::string(decoded->begin(), decoded->end());
}

HttpGetOptions get_options(std::string accept, std::string protocols, std::optional<std::size_t> max_body,
                           const UpdaterRequestOptions& request) {
  HttpGetOptions o{std::move(accept), std::move(protocols), max_body};
  o.headers = request.headers;
  o.timeout = request.timeout;
  o.proxy = request.proxy;
  return o;
}

}  // namespace

void check_request_options(const UpdaterRequestOptions& request) {
  for (const auto& [name, value] : request.headers) {
    if (auto refusal = header_refusal(name, value)) throw UpdateError(*refusal);
  }
  if (request.proxy) check_url_parses(*request.proxy);
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  for (auto [p, q] : {std::pair{x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}}) {
    if (p != q) return p < q ? -1 : 1;
  }
  return compare_pre_release(x->pre_release, y->pre_release);
}

UpdaterConfig updater_config_from(const context::AppConfig& config) {
  auto it = config.plugins.find("updater");
  if (it == config.plugins.end() || !it->second.is_object()) {
    throw std::logic_error("the configuration has no updater settings");
  }
  const auto& u = it->second;
  UpdaterConfig out;
  if (!u.contains("pubkey") || !u["pubkey"].is_string() || !u.contains("endpoints") || !u["endpoints"].is_array()) {
    throw std::logic_error("the configuration's updater settings are incomplete");
  }
  out.pubkey = u["pubkey"].get<std::string>();
  for (const auto& e : u["endpoints"]) {
    if (!e.is_string()) throw std::logic_error("the configuration's updater endpoints are not texts");
    out.endpoints.push_back(e.get<std::string>());
  }
  if (auto w = u.find("windows"); w != u.end() && w->is_object() && w->contains("installMode")) {
    out.install_mode = (*w)["installMode"].get<std::string>();
  }
  return out;
}

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config, UpdaterOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

void UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  for (const auto& url : urls) check_url_parses(url);
  config_.endpoints = std::move(urls);
}

Updater UpdaterBuilder::build() const {
  if (config_.endpoints.empty()) throw UpdateError("no update endpoint is configured");
  try {
    decode_updater_public_key(config_.pubkey);
  } catch (const MinisignError& e) {
    throw UpdateError(fmt::format("the updater public key is unusable: {}", e.what()));
  }
  if (!parse_version(options_.current_version)) {
    throw UpdateError(fmt::format("the running version {} is not a semantic version", options_.current_version));
  }
  check_request_options(options_.request);
  Updater u;
  u.config_ = config_;
  u.options_ = options_;
  return u;
}

std::optional<Update> Updater::check() const {
  std::optional<std::string> last_error;
  for (const auto& endpoint : config_.endpoints) {
    HttpGetResult response;
    try {
      response = http_get(endpoint, get_options("application/json", options_.protocols, kMaxManifestBytes, options_.request));
    } catch (const HttpError& e) {
      last_error = fmt::format("fetching the release manifest failed: {}", e.what());
      continue;
    }
    if (response.status < 200 || response.status > 299) {
      last_error = fmt::format("the release manifest request failed with status: {}", response.status);
      continue;
    }
    const auto doc = nlohmann::json::parse(response.body.begin(), response.body.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) throw UpdateError("the release manifest is not a JSON object");
    const std::string version = manifest_text(doc, "version");
    const auto order = compare_versions(version, options_.current_version);
    if (!order) throw UpdateError(fmt::format("the release manifest's version {} is not a semantic version", version));
    if (*order == 0 || (*order < 0 && !options_.allow_downgrades)) return std::nullopt;
    const nlohmann::json* package = &doc;
    if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
      auto entry = platforms->is_object() ? platforms->find(options_.target) : platforms->end();
      if (!platforms->is_object() || entry == platforms->end() || !entry->is_object()) {
        throw UpdateError(fmt::format("the release manifest has no package for {}", options_.target));
      }
      package = &*entry;
    }
    Update update;
    update.current_version = options_.current_version;
    update.version = version.starts_with('v') ? version.substr(1) : version;
    update.download_url = manifest_text(*package, "url");
    check_url_parses(update.download_url);
    update.signature = signature_text(manifest_text(*package, "signature"));
    update.pubkey = config_.pubkey;
    update.protocols = options_.protocols;
    update.request = options_.request;
    if (auto it = doc.find("pub_date"); it != doc.end() && it->is_string()) update.date = it->get<std::string>();
    if (auto it = doc.find("notes"); it != doc.end() && it->is_string()) update.body = it->get<std::string>();
    update.raw_json = json::write_json(doc);
    return update;
  }
  throw UpdateError(last_error.value_or("no update endpoint is configured"));
}

std::vector<std::uint8_t> Update::download(const ChunkCallback& on_chunk, const std::function<void()>& on_finished) const {
  HttpGetResult response;
  try {
    response = http_get(download_url, get_options("application/octet-stream", protocols, std::nullopt, request), on_chunk);
  } catch (const HttpError& e) {
    throw UpdateError(fmt::format("downloading the update failed: {}", e.what()));
  }
  if (response.status < 200 || response.status > 299) {
    throw UpdateError(fmt::format("Download request failed with status: {}", response.status));
  }
  on_finished();
  try {
    verify_minisign(decode_updater_public_key(pubkey), parse_minisign_signature(signature), response.body);
  } catch (const MinisignError& e) {
    throw UpdateError(fmt::format("the update package failed its signature check: {}", e.what()));
  }
  return std::move(response.body);
}

void Update::install(const std::vector<std::uint8_t>&) const {
  // The package is genuine, but it is a Windows installer: nothing here can run it.
  throw UpdateError(
      "installing update packages is not supported on Linux; the verified package was not installed");
}

void Update::download_and_install(const ChunkCallback& on_chunk, const std::function<void()>& on_finished) const {
  install(download(on_chunk, on_finished));
}

}  // namespace qm::desktop
