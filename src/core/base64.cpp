#include "core/base64.h"

#include <array>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
std::size_t encoded_size(std::size_t bytes, bool pad) {
  const std::size_t rest = bytes % 3;
  return bytes / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// Writes the encoding of `in` at `o`, which has room for exactly encoded_size(in.size(), pad) symbols.
void encode_into(std::span<const std::uint8_t> in, const char* alphabet, bool pad, char* o) {
  const std::size_t full = in.size() / 3;
  const std::size_t rest = in.size() % 3;
  const std::uint8_t* p = in.data();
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
    if (rest == 2) {
      o[2] = alphabet[(v >> 6) & 63];
    } else if (pad) {
      o[2] = '=';
    }
    if (pad) o[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out(encoded_size(in.size(), pad), '\0');
  encode_into(in, alphabet, pad, out.data());
  return out;
}

// The symbols of an alphabet beyond letters and digits (values 62 and 63), for the block decoder.
struct SpecialSymbols {
  char s62, s63;
};

#if defined(__x86_64__)
// Decodes whole blocks of 32 symbols (24 bytes) at the start of `in` with AVX2, as long as the block is
// valid and `out` has 32 bytes of room after the block's start (the store writes 8 bytes past its 24).
// Answers the number of symbols decoded, a multiple of 32; the first invalid block is left to the group
// decoder, which finds the fault. Letters and digits are classified by range, the two other symbols by
// equality; bytes from 0x80 are negative as signed bytes and fall in no range.
__attribute__((target("avx2"))) inline __m256i bytes_in_range(__m256i v, char lo, char hi) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), v));
}

__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t symbols,
                                                               std::uint8_t* out, std::size_t room,
                                                               SpecialSymbols special) {
  const __m256i s62 = _mm256_set1_epi8(special.s62);
  const __m256i s63 = _mm256_set1_epi8(special.s63);
  // Within each 32-bit lane the three bytes of a group, most significant first; then the eight lanes'
  // 24 bytes moved together.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t done = 0;
  for (; done + 32 <= symbols && room >= 32; done += 32, room -= 24, out += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i upper = bytes_in_range(v, 'A', 'Z');
    const __m256i lower = bytes_in_range(v, 'a', 'z');
    const __m256i digit = bytes_in_range(v, '0', '9');
    const __m256i is62 = _mm256_cmpeq_epi8(v, s62);
    const __m256i is63 = _mm256_cmpeq_epi8(v, s63);
    const __m256i valid =
        _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(is62, is63)));
    if (_mm256_movemask_epi8(valid) != -1) break;
    // The classes are disjoint: each symbol gets the one offset that maps it to its value.
    __m256i offset = _mm256_and_si256(upper, _mm256_set1_epi8(static_cast<char>(0 - 'A')));
    offset = _mm256_or_si256(offset, _mm256_and_si256(lower, _mm256_set1_epi8(static_cast<char>(26 - 'a'))));
    offset = _mm256_or_si256(offset, _mm256_and_si256(digit, _mm256_set1_epi8(static_cast<char>(52 - '0'))));
    offset = _mm256_or_si256(offset, _mm256_and_si256(is62, _mm256_set1_epi8(static_cast<char>(62 - special.s62))));
    offset = _mm256_or_si256(offset, _mm256_and_si256(is63, _mm256_set1_epi8(static_cast<char>(63 - special.s63))));
    const __m256i sextets = _mm256_add_epi8(v, offset);
    // Pairs of sextets into 12 bits, pairs of those into the 24 bits of a group.
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return done;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// The length of the symbols before the padding, when the text's length and padding have a canonical
// form (what the symbols are is checked by the decoding).
std::optional<std::size_t> symbols_of(std::string_view text, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  if (data_len % 4 == 1) return std::nullopt;
  return data_len;
}

std::size_t bytes_of_symbols(std::size_t data_len) {
  const std::size_t tail = data_len % 4;
  return data_len / 4 * 3 + (tail == 0 ? 0 : tail - 1);
}

// Decodes the `data_len` symbols of `text` into `out`, which has exactly their decoded size.
bool decode_into(std::string_view text, std::size_t data_len, const std::array<signed char, 256>& rev,
                 [[maybe_unused]] SpecialSymbols special, std::span<std::uint8_t> out) {
  const std::size_t full = data_len / 4;
  const std::size_t tail = data_len % 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  std::size_t g = 0;
#if defined(__x86_64__)
  // Large texts (chunk uploads) go 32 symbols at a time; the groups after the last whole block, and a
  // block with a fault, are left to the loop below.
  if (full >= 8 && has_avx2()) {
    const std::size_t symbols = decode_blocks_avx2(in, full * 4, o, out.size(), special);
    g = symbols / 4;
    in += symbols;
    o += g * 3;
  }
#endif
  for (; g < full; ++g, in += 4, o += 3) {
    const int a = rev[in[0]], b = rev[in[1]], c = rev[in[2]], d = rev[in[3]];
    if ((a | b | c | d) < 0) return false;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  // Leftover bits of the last symbol must be zero, or two texts would decode to the same bytes.
  if (tail == 2) {
    const int a = rev[in[0]], b = rev[in[1]];
    if ((a | b) < 0 || (b & 15) != 0) return false;
    o[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
  } else if (tail == 3) {
    const int a = rev[in[0]], b = rev[in[1]], c = rev[in[2]];
    if ((a | b | c) < 0 || (c & 3) != 0) return false;
    const auto v = static_cast<std::uint32_t>(a << 12 | b << 6 | c);
    o[0] = static_cast<std::uint8_t>(v >> 10);
    o[1] = static_cast<std::uint8_t>(v >> 2);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, const std::array<signed char, 256>& rev,
                                                bool padded, SpecialSymbols special) {
  const std::optional<std::size_t> data_len = symbols_of(text, padded);
  if (!data_len) return std::nullopt;
  std::vector<std::uint8_t> out(bytes_of_symbols(*data_len));
  if (!decode_into(text, *data_len, rev, special, out)) return std::nullopt;
  return out;
}

// "Invalid symbol 45, offset 3." and the like: the byte as a number, then where it stands.
std::string symbol_fault(std::string_view what, char c, std::size_t offset) {
  return std::string(what) + " " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, true); }
std::size_t base64_encoded_size(std::size_t bytes) { return encoded_size(bytes, true); }
void base64_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out) {
  if (out.size() != encoded_size(bytes.size(), true)) throw std::length_error("the room for a Base64 text is not its size");
  encode_into(bytes, kStd, true, out.data());
}
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return decode(text, kStdRev, true, {'+', '/'});
}
std::string base64_unpadded_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, false); }
std::optional<std::vector<std::uint8_t>> base64_unpadded_decode(std::string_view text) {
  return decode(text, kStdRev, false, {'+', '/'});
}
std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  const std::optional<std::size_t> data_len = symbols_of(text, true);
  if (!data_len) return std::nullopt;
  return bytes_of_symbols(*data_len);
}
bool base64_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  const std::optional<std::size_t> data_len = symbols_of(text, true);
  if (!data_len || bytes_of_symbols(*data_len) != out.size()) return false;
  return decode_into(text, *data_len, kStdRev, {'+', '/'}, out);
}
// Only called after the decoder has said no, so it only has to name the first fault in reading order.
std::string describe_base64_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != '=' && kStdRev[static_cast<unsigned char>(text[i])] < 0)
      return symbol_fault("Invalid symbol", text[i], i);
  if (text.size() % 4 != 0) return "Invalid padding";
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  if (text.size() - data_len > 2 || text.substr(0, data_len).find('=') != std::string_view::npos ||
      data_len % 4 == 1)
    return "Invalid padding";
  return symbol_fault("Invalid last symbol", text[data_len - 1], data_len - 1);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode(text, kUrlRev, false, {'-', '_'});
}

}  // namespace qm
