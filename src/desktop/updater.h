// The updater facility: from the updater configuration it fetches the release manifest, compares the
// offered version with the running one, downloads the package with progress callbacks, tests the
// package's minisign signature against the configured public key, and installs. Installing is a
// Windows installer step; on this platform the install always fails with a reason, after download
// and verification. Values are immutable once built; each call does its own blocking network work, so
// any thread may use them. Failures throw UpdateError with the text the commands put after their prefix.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/http_get.h"

namespace qm::context {
struct AppConfig;
}

namespace qm::desktop {

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The configuration's "plugins" → "updater" object.
struct UpdaterConfig {
  std::string pubkey;                  // Base64 of a minisign public key file
  std::vector<std::string> endpoints;  // release manifest URLs, tried in order
  std::string install_mode;            // "windows" → "installMode"
};
// Reads it from the application configuration; a missing or malformed object is a build defect and
// throws std::logic_error.
UpdaterConfig updater_config_from(const context::AppConfig& config);

// What a caller may add to the updater's requests (manifest and package alike).
struct UpdaterRequestOptions {
  HttpHeaders headers;                            // each must pass header_refusal
  std::optional<std::chrono::milliseconds> timeout;  // for each whole transfer
  std::optional<std::string> proxy;               // the proxy's URL
};

struct UpdaterOptions {
  std::string current_version;          // the running program's version ("0.6.1")
  std::string target = "linux-x86_64";  // the platform key of the release manifest
  std::string protocols = "https";      // allowed URL protocols; tests on the loopback add "http"
  UpdaterRequestOptions request = {};
  bool allow_downgrades = false;        // offer any version other than the running one, older ones too
};

// A release the manifest offers that is newer than the running program (or, allowing downgrades, any
// other version).
struct Update {
  std::string current_version;
  std::string version;
  std::string download_url;
  std::string signature;  // the minisign signature file's text
  std::string pubkey;
  std::string protocols;
  UpdaterRequestOptions request;  // the check's, used by the download too
  std::optional<std::string> date;   // the manifest's "pub_date", as it wrote it
  std::optional<std::string> body;   // the manifest's "notes"
  std::string raw_json = "{}";       // the whole manifest, as JSON text

  // Downloads with Accept "application/octet-stream", calling `on_chunk` per chunk and `on_finished`
  // once the whole package is in, and tests its signature; answers the verified package. A status outside
  // 2xx fails with "Download request failed with status: {}".
  std::vector<std::uint8_t> download(const ChunkCallback& on_chunk, const std::function<void()>& on_finished) const;
  // Hands a downloaded, verified package to the installer.
  void install(const std::vector<std::uint8_t>& package) const;
  // download, then install.
  void download_and_install(const ChunkCallback& on_chunk, const std::function<void()>& on_finished) const;
};

class Updater {
 public:
  // Fetches the manifests in order until one answers; nothing when its version is not newer (allowing
  // downgrades: when it is the running one).
  std::optional<Update> check() const;

 private:
  friend class UpdaterBuilder;
  UpdaterConfig config_;
  UpdaterOptions options_;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterConfig config, UpdaterOptions options);
  // Replaces the endpoint list; throws UpdateError when a URL does not parse.
  void endpoints(std::vector<std::string> urls);
  // Throws UpdateError without endpoints, with an unusable public key or running version, a refused
  // header (header_refusal) or a proxy URL that does not parse.
  Updater build() const;

 private:
  UpdaterConfig config_;
  UpdaterOptions options_;
};

// Throws UpdateError for a refused header (header_refusal) or a proxy URL that does not parse.
void check_request_options(const UpdaterRequestOptions& request);

// Semantic-version precedence; nothing when either text is not a version (a leading "v" is allowed).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace qm::desktop
