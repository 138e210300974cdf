/*
 * Looks up embedded web assets by path and turns them into responses for the page loader.
 * serve_web_asset() ties the parts together: the table resolves the path with fallbacks, the
 * resolved asset's extension gives the content type, HTML pages also get a policy extended with
 * script hashes, and the Brotli content is unpacked into the body. The table is built once and
 * then only read.
 */
#include "shell/web_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/command_error.h"
#include "shell/web_asset_hash.h"

namespace qm::shell {

const WebAsset* WebAssetTable::get(std::string_view path) const {
  // The hash gives a slot for unknown paths too, and that slot may hold another asset, so the path
  // comparison below decides whether this is a hit.
  auto index = web_asset_hash::probe(path, data_.displacements.data(), data_.displacements.size(),
                                     data_.slots.data(), data_.slots.size());
  if (!index || *index >= data_.assets.size()) return nullptr;
  const WebAsset& asset = data_.assets[*index];
  return asset.path == path ? &asset : nullptr;
}

// Tries the exact path, then a page file, then a directory index, then the root page: "/about"
// leads to "/about.html", "/about/index.html" and at last "/index.html". An unknown path therefore
// yields the root page, and null remains only when the table has no "/index.html".
const WebAsset* WebAssetTable::resolve(std::string_view path) const {
  if (const WebAsset* a = get(path)) return a;
  std::string candidate(path);
  candidate += ".html";
  if (const WebAsset* a = get(candidate)) return a;
  candidate.assign(path);
  candidate += "/index.html";
  if (const WebAsset* a = get(candidate)) return a;
  return get("/index.html");
}

// Matches the stored path exactly, so callers pass the path of the resolved asset, not the
// requested one. A page without an entry gives an empty span.
std::span<const std::string_view> WebAssetTable::page_hashes_of(std::string_view path) const {
  for (const PageHashes& page : data_.page_hashes) {
    if (page.path == path) return page.hashes;
  }
  return {};
}

const WebAssetTable& web_asset_table() {
  // Built on the first call; initialization of a local static is thread-safe.
  static const WebAssetTable table(embedded_web_asset_data());
  return table;
}

Bytes decompress_web_asset(const WebAsset& asset) {
  // The smart pointer frees the decoder on every way out, including the throws below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) throw internal_error("brotli decoder unavailable");
  Bytes out;
  std::size_t in_left = asset.content.size();
  const std::uint8_t* in = asset.content.data();
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    // The output window starts afresh on each pass, while in and in_left carry on from where the
    // decoder stopped.
    std::size_t out_left = buf.size();
    std::uint8_t* next_out = buf.data();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    // Appended before the result is examined, because the call that reports success can also
    // deliver the last bytes.
    out.insert(out.end(), buf.data(), next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole content was offered from the first call, so a decoder asking for more means the
    // stream ends early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      throw internal_error(std::string("web asset ") + std::string(asset.path) + " is truncated");
    }
    throw internal_error(std::string("web asset ") + std::string(asset.path) + " is not valid brotli: " +
                         BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

namespace {

std::string_view trim_blank(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  // The second search cannot fail, as a non-blank character was found above. For "  a b " it gives
  // start 2, end 4 and a length of 3.
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string_view directive_name(std::string_view directive) {
  return directive.substr(0, directive.find_first_of(" \t\r\n\f"));
}

}  // namespace

std::string csp_with_script_hashes(std::string_view csp, std::span<const std::string_view> table_hashes,
                                   std::span<const std::string_view> page_hashes) {
  // With nothing to add, the policy is returned exactly as given, without the re-joining done
  // below.
  if (table_hashes.empty() && page_hashes.empty()) return std::string(csp);
  std::vector<std::string> directives;
  // The bound includes csp.size(), where substr still gives an empty piece, so an empty policy or
  // a trailing semicolon passes through; blank pieces are dropped.
  for (std::size_t start = 0; start <= csp.size();) {
    auto end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view d = trim_blank(csp.substr(start, end - start));
    if (!d.empty()) directives.emplace_back(d);
    start = end + 1;
  }
  // Hashes are appended verbatim after a space, so they must already be written as policy sources.
  auto append_hashes = [&](std::string& directive) {
    for (auto h : table_hashes) (directive += ' ') += h;
    for (auto h : page_hashes) (directive += ' ') += h;
  };
  auto find = [&](std::string_view name) {
    return std::ranges::find_if(directives, [&](const std::string& d) { return directive_name(d) == name; });
  };
  if (auto script = find("script-src"); script != directives.end()) {
    append_hashes(*script);
  } else if (auto fallback = find("default-src"); fallback != directives.end()) {
    // script-src falls back to default-src: copying its sources keeps the policy's meaning.
    std::string made = "script-src" + fallback->substr(std::string_view("default-src").size());
    append_hashes(made);
    // default-src itself stays unchanged, so the hashes apply to scripts alone. "default-src
    // 'self'" gains a second directive, "script-src 'self'" followed by the hashes. The push may
    // invalidate the fallback iterator, which is no longer used by then.
    directives.push_back(std::move(made));
  } else {
    // Adding a script-src here would bring in a restriction that the given policy does not state.
    return std::string(csp);
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string_view web_asset_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pfb", "application/x-font-type1"},
      {".txt", "text/plain"},
  };
  // The extension is sought in the last path segment, so the dot in "/v1.2/readme" does not count
  // and the generic type is returned. The last dot decides: "app.min.js" is matched as ".js".
  const auto slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = file.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = file.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

SchemeResponse serve_web_asset(const WebAssetTable& table, std::string_view path, std::string_view csp) {
  SchemeResponse response;
  const WebAsset* asset = table.resolve(path);
  if (asset == nullptr) {
    response.status = 404;
    return response;
  }
  // Typed by the asset found, not the path asked for: "/about" served from "/about.html" must be
  // sent as HTML and carry that page's hashes.
  const std::string_view type = web_asset_content_type(asset->path);
  response.headers.emplace_back("Content-Type", std::string(type));
  if (type == "text/html") {
    response.headers.emplace_back(
        "Content-Security-Policy",
        csp_with_script_hashes(csp, table.script_hashes(), table.page_hashes_of(asset->path)));
  }
  response.body = decompress_web_asset(*asset);
  return response;
}

}  // namespace qm::shell
