// The embedded web application: the table of Brotli-compressed files generated from web/dist at build time
// (with its perfect-hash lookup), the content-security-policy hashes generated with it, and the rule by
// which the shell serves the main window's own origin from it (the fallback chain that gives every unknown
// path the single page, decompression, the policy of HTML pages).
//
// The table is constant data in the program: no start-up work, no lock; every function here is safe from
// any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/invoke.h"
#include "shell/uri_scheme.h"

namespace qm::shell {

// One file of the web application: its URL path (beginning with "/") and its Brotli-compressed bytes.
struct WebAsset {
  std::string_view path;
  std::span<const std::uint8_t> content;
};

// The further script hashes of one HTML page (the hashes of its inline scripts).
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// What the generator emits: the assets, the perfect-hash layout over their paths, the script hashes of
// every script file ("'sha256-…'" source expressions) and the per-page hash map.
struct WebAssetTableData {
  std::span<const WebAsset> assets;
  std::span<const std::uint32_t> displacements;
  std::span<const std::uint32_t> slots;  // power-of-two length
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;
};

class WebAssetTable {
 public:
  explicit constexpr WebAssetTable(WebAssetTableData data) : data_(data) {}

  // The asset of exactly this path, or nullptr.
  const WebAsset* get(std::string_view path) const;
  // The asset served for a request path: the path, then with ".html" appended, then with "/index.html"
  // appended, then "/index.html"; nullptr only when the table has no "/index.html".
  const WebAsset* resolve(std::string_view path) const;

  std::span<const WebAsset> assets() const { return data_.assets; }
  std::span<const std::string_view> script_hashes() const { return data_.script_hashes; }
  std::span<const PageHashes> page_hashes() const { return data_.page_hashes; }
  // The page's own hash list (empty for a path without an entry).
  std::span<const std::string_view> page_hashes_of(std::string_view path) const;

 private:
  WebAssetTableData data_;
};

// The table generated from web/dist into this program.
const WebAssetTable& web_asset_table();
// Defined by the generated source.
const WebAssetTableData& embedded_web_asset_data();

// The decompressed bytes of an asset. Throws CommandError "internal" for data that is not valid Brotli.
Bytes decompress_web_asset(const WebAsset& asset);

// `csp` with the hashes added to the sources of its script-src directive (a policy without one gets a
// script-src made of its default-src sources and the hashes; a policy with neither is returned as is).
std::string csp_with_script_hashes(std::string_view csp, std::span<const std::string_view> table_hashes,
                                   std::span<const std::string_view> page_hashes);

// The media type sent for a path, by its extension.
std::string_view web_asset_content_type(std::string_view path);

// The response for a request of the main window's own origin. `path` is the URL path without query or
// fragment; `csp` is the configuration's policy, sent (extended by the hashes) with HTML pages.
SchemeResponse serve_web_asset(const WebAssetTable& table, std::string_view path, std::string_view csp);

}  // namespace qm::shell
