#include "core/base64.h"

#include <array>

namespace qm {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<signed char, 256> reverse(const char* alphabet) {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kStdRev = reverse(kStd);
constexpr auto kUrlRev = reverse(kUrl);

// Both directions work a whole group at a time into a buffer sized up front: the hex and Base64 of
// blob uploads pass through here, and a symbol-at-a-time loop with appends was the slowest step of them.
std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  const std::size_t full = in.size() / 3;
  const std::size_t rest = in.size() % 3;
  std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
  const std::uint8_t* p = in.data();
  char* o = out.data();
  for (std::size_t g = 0; g < full; ++g, p += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest != 0) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, const std::array<signed char, 256>& rev,
                                                bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  const std::size_t full = data_len / 4;
  const std::size_t tail = data_len % 4;
  if (tail == 1) return std::nullopt;
  std::vector<std::uint8_t> out(full * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  for (std::size_t g = 0; g < full; ++g, in += 4, o += 3) {
    const int a = rev[in[0]], b = rev[in[1]], c = rev[in[2]], d = rev[in[3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  // Leftover bits of the last symbol must be zero, or two texts would decode to the same bytes.
  if (tail == 2) {
    const int a = rev[in[0]], b = rev[in[1]];
    if ((a | b) < 0 || (b & 15) != 0) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
  } else if (tail == 3) {
    const int a = rev[in[0]], b = rev[in[1]], c = rev[in[2]];
    if ((a | b | c) < 0 || (c & 3) != 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>(a << 12 | b << 6 | c);
    o[0] = static_cast<std::uint8_t>(v >> 10);
    o[1] = static_cast<std::uint8_t>(v >> 2);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, true); }
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) { return decode(text, kStdRev, true); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode(text, kUrlRev, false);
}

}  // namespace qm
