// Build-time generator of the embedded web asset table.
//
//   qm_web_asset_gen <dist directory> <output .cpp>
//
// Reads every regular file under the dist directory (in path order), compresses it with Brotli and writes
// a C++ source that defines embedded_web_asset_data(): the assets keyed by URL path ("/" + the path
// relative to the directory), the perfect-hash layout over the paths (shell/web_asset_hash.h), the
// content-security-policy hashes of every script file (.js, .mjs) and, for every HTML page, the hashes of
// its inline scripts. The output is rewritten only when its text changes.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/web_asset_hash.h"
#include "shell/web_asset_scripts.h"

namespace fs = std::filesystem;

namespace {

struct Asset {
  std::string path;
  std::string raw;
  std::string compressed;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli(const std::string& raw) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<standard Base64 of the SHA-256 digest>'"
std::string csp_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string generate(const fs::path& dist) {
  std::vector<Asset> assets;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  for (const auto& f : files) {
    Asset a;
    a.path = "/" + fs::relative(f, dist).generic_string();
    a.raw = read_file(f);
    a.compressed = brotli(a.raw);
    assets.push_back(std::move(a));
  }

  std::vector<std::string_view> paths;
  for (const auto& a : assets) paths.push_back(a.path);
  const auto layout = qm::shell::web_asset_hash::build_layout(paths);

  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (const auto& a : assets) {
    if (qm::shell::web_asset_scripts::is_script_path(a.path)) script_hashes.push_back(csp_hash(a.raw));
    if (qm::shell::web_asset_scripts::is_html_path(a.path)) {
      std::vector<std::string> hashes;
      for (const auto& script : qm::shell::web_asset_scripts::inline_scripts(a.raw)) hashes.push_back(csp_hash(script));
      pages.emplace_back(a.path, std::move(hashes));
    }
  }

  std::ostringstream o;
  o << "// Generated at build time from the web application's dist directory. Do not edit.\n"
       "#include <cstdint>\n#include <string_view>\n\n#include \"shell/web_assets.h\"\n\n"
       "namespace qm::shell {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    o << "// " << assets[i].path << " (" << assets[i].raw.size() << " bytes)\n";
    o << "constexpr std::uint8_t kContent" << i << "[] = {";
    const auto& c = assets[i].compressed;
    for (std::size_t k = 0; k < c.size(); ++k) {
      if (k % 20 == 0) o << "\n    ";
      o << static_cast<unsigned>(static_cast<unsigned char>(c[k])) << ',';
    }
    o << "\n};\n";
  }
  o << "\nconstexpr WebAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    o << "    {" << cpp_string(assets[i].path) << ", {kContent" << i << ", sizeof kContent" << i << "}},\n";
  }
  o << "};\n\nconstexpr std::uint32_t kDisplacements[] = {";
  for (auto d : layout.displacements) o << d << ',';
  o << "};\n\nconstexpr std::uint32_t kSlots[] = {";
  for (std::size_t k = 0; k < layout.slots.size(); ++k) {
    if (k % 20 == 0) o << "\n    ";
    o << layout.slots[k] << ',';
  }
  o << "\n};\n\n";
  if (!script_hashes.empty()) {
    o << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) o << "    " << cpp_string(h) << ",\n";
    o << "};\n\n";
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    if (pages[p].second.empty()) continue;
    o << "constexpr std::string_view kPage" << p << "Hashes[] = {\n";
    for (const auto& h : pages[p].second) o << "    " << cpp_string(h) << ",\n";
    o << "};\n";
  }
  if (!pages.empty()) {
    o << "constexpr PageHashes kPageHashes[] = {\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
      o << "    {" << cpp_string(pages[p].first) << ", ";
      if (pages[p].second.empty()) {
        o << "{}";
      } else {
        o << "kPage" << p << "Hashes";
      }
      o << "},\n";
    }
    o << "};\n\n";
  }
  o << "}  // namespace\n\n"
       "const WebAssetTableData& embedded_web_asset_data() {\n"
       "  static constexpr WebAssetTableData data{\n"
    << "      " << (assets.empty() ? "{}" : "kAssets") << ",\n"
    << "      kDisplacements,\n      kSlots,\n"
    << "      " << (script_hashes.empty() ? "{}" : "kScriptHashes") << ",\n"
    << "      " << (pages.empty() ? "{}" : "kPageHashes") << ",\n"
    << "  };\n  return data;\n}\n\n}  // namespace qm::shell\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qm_web_asset_gen <dist directory> <output .cpp>\n";
    return 2;
  }
  try {
    const std::string text = generate(argv[1]);
    const fs::path out = argv[2];
    std::error_code ec;
    if (fs::exists(out, ec) && read_file(out) == text) return 0;
    fs::create_directories(out.parent_path(), ec);
    const fs::path tmp = out.string() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out);
  } catch (const std::exception& e) {
    std::cerr << "qm_web_asset_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
