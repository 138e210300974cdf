// scrypt (RFC 7914) for the age passphrase recipient: PBKDF2-HMAC-SHA256 through OpenSSL around our own
// ROMix. OpenSSL's "SCRYPT" KDF spends about three times the CPU time of the age command on the same
// derivation (N = 2^18, r = 8), and every archive opened or written waits for one; the ROMix here keeps
// each 64-byte Salsa20/8 block in four SSE2 registers, in the diagonal order that lets a double round run
// on whole registers, and stores its table in that order too (XOR and the addition are lane-wise, so only
// the input and output are reordered).
#include <openssl/evp.h>
#include <sys/mman.h>

#include <cstring>

#include "backup/age_crypto.h"
#include "backup/age_format.h"
#include "core/command_error.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace qm::backup {
namespace {

constexpr std::size_t kBlockWords = 16;  // one Salsa20/8 block: 64 bytes
constexpr std::size_t kMixBlocks = 2 * kScryptR;

// Position i of a stored block holds word kDiagonal[i] of the block as RFC 7914 numbers it.
constexpr int kDiagonal[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};

#if defined(__x86_64__)
using Lane = __m128i;
constexpr std::size_t kLanesPerBlock = 4;

inline __m128i rotate_left(__m128i t, int n) { return _mm_xor_si128(_mm_slli_epi32(t, n), _mm_srli_epi32(t, 32 - n)); }

// x = Salsa20/8(x ^ in), in the diagonal order.
inline void salsa_xor(__m128i* x, const __m128i* in) {
  __m128i x0 = _mm_xor_si128(x[0], in[0]), x1 = _mm_xor_si128(x[1], in[1]);
  __m128i x2 = _mm_xor_si128(x[2], in[2]), x3 = _mm_xor_si128(x[3], in[3]);
  const __m128i s0 = x0, s1 = x1, s2 = x2, s3 = x3;
  for (int round = 0; round < 8; round += 2) {
    // Columns.
    x1 = _mm_xor_si128(x1, rotate_left(_mm_add_epi32(x0, x3), 7));
    x2 = _mm_xor_si128(x2, rotate_left(_mm_add_epi32(x1, x0), 9));
    x3 = _mm_xor_si128(x3, rotate_left(_mm_add_epi32(x2, x1), 13));
    x0 = _mm_xor_si128(x0, rotate_left(_mm_add_epi32(x3, x2), 18));
    x1 = _mm_shuffle_epi32(x1, 0x93);
    x2 = _mm_shuffle_epi32(x2, 0x4E);
    x3 = _mm_shuffle_epi32(x3, 0x39);
    // Rows.
    x3 = _mm_xor_si128(x3, rotate_left(_mm_add_epi32(x0, x1), 7));
    x2 = _mm_xor_si128(x2, rotate_left(_mm_add_epi32(x3, x0), 9));
    x1 = _mm_xor_si128(x1, rotate_left(_mm_add_epi32(x2, x3), 13));
    x0 = _mm_xor_si128(x0, rotate_left(_mm_add_epi32(x1, x2), 18));
    x1 = _mm_shuffle_epi32(x1, 0x39);
    x2 = _mm_shuffle_epi32(x2, 0x4E);
    x3 = _mm_shuffle_epi32(x3, 0x93);
  }
  x[0] = _mm_add_epi32(x0, s0);
  x[1] = _mm_add_epi32(x1, s1);
  x[2] = _mm_add_epi32(x2, s2);
  x[3] = _mm_add_epi32(x3, s3);
}
inline Lane lane_xor(Lane a, Lane b) { return _mm_xor_si128(a, b); }
inline std::uint32_t first_word(const Lane* block) { return static_cast<std::uint32_t>(_mm_cvtsi128_si32(block[0])); }
#else
// The same on plain words, four to a lane.
struct Lane {
  std::uint32_t w[4];
};
constexpr std::size_t kLanesPerBlock = 4;
inline std::uint32_t rotl32(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline void salsa_xor(Lane* x, const Lane* in) {
  // Back to the RFC's order, the rounds, and into the diagonal order again.
  std::uint32_t b[16], t[16];
  for (int i = 0; i < 16; ++i) b[kDiagonal[i]] = x[i / 4].w[i % 4] ^ in[i / 4].w[i % 4];
  std::memcpy(t, b, sizeof t);
  for (int round = 0; round < 8; round += 2) {
    t[4] ^= rotl32(t[0] + t[12], 7), t[8] ^= rotl32(t[4] + t[0], 9), t[12] ^= rotl32(t[8] + t[4], 13), t[0] ^= rotl32(t[12] + t[8], 18);
    t[9] ^= rotl32(t[5] + t[1], 7), t[13] ^= rotl32(t[9] + t[5], 9), t[1] ^= rotl32(t[13] + t[9], 13), t[5] ^= rotl32(t[1] + t[13], 18);
    t[14] ^= rotl32(t[10] + t[6], 7), t[2] ^= rotl32(t[14] + t[10], 9), t[6] ^= rotl32(t[2] + t[14], 13), t[10] ^= rotl32(t[6] + t[2], 18);
    t[3] ^= rotl32(t[15] + t[11], 7), t[7] ^= rotl32(t[3] + t[15], 9), t[11] ^= rotl32(t[7] + t[3], 13), t[15] ^= rotl32(t[11] + t[7], 18);
    t[1] ^= rotl32(t[0] + t[3], 7), t[2] ^= rotl32(t[1] + t[0], 9), t[3] ^= rotl32(t[2] + t[1], 13), t[0] ^= rotl32(t[3] + t[2], 18);
    t[6] ^= rotl32(t[5] + t[4], 7), t[7] ^= rotl32(t[6] + t[5], 9), t[4] ^= rotl32(t[7] + t[6], 13), t[5] ^= rotl32(t[4] + t[7], 18);
    t[11] ^= rotl32(t[10] + t[9], 7), t[8] ^= rotl32(t[11] + t[10], 9), t[9] ^= rotl32(t[8] + t[11], 13), t[10] ^= rotl32(t[9] + t[8], 18);
    t[12] ^= rotl32(t[15] + t[14], 7), t[13] ^= rotl32(t[12] + t[15], 9), t[14] ^= rotl32(t[13] + t[12], 13), t[15] ^= rotl32(t[14] + t[13], 18);
  }
  for (int i = 0; i < 16; ++i) x[i / 4].w[i % 4] = b[kDiagonal[i]] + t[kDiagonal[i]];
}
inline Lane lane_xor(Lane a, Lane b) {
  for (int i = 0; i < 4; ++i) a.w[i] ^= b.w[i];
  return a;
}
inline std::uint32_t first_word(const Lane* block) { return block[0].w[0]; }
#endif

constexpr std::size_t kMixLanes = kMixBlocks * kLanesPerBlock;

// out = BlockMix(in ^ v) (v may be null for plain BlockMix): the last block seeds the chain, then each
// block is mixed in; even results go to the first half of `out`, odd ones to the second.
inline void block_mix(const Lane* in, const Lane* v, Lane* out) {
  Lane x[kLanesPerBlock];
  Lane t[kLanesPerBlock];
  const std::size_t last = (kMixBlocks - 1) * kLanesPerBlock;
  for (std::size_t k = 0; k < kLanesPerBlock; ++k) x[k] = v ? lane_xor(in[last + k], v[last + k]) : in[last + k];
  for (std::size_t i = 0; i < kMixBlocks; ++i) {
    const Lane* block = in + i * kLanesPerBlock;
    if (v) {
      for (std::size_t k = 0; k < kLanesPerBlock; ++k) t[k] = lane_xor(block[k], v[i * kLanesPerBlock + k]);
      block = t;
    }
    salsa_xor(x, block);
    Lane* o = out + ((i & 1) ? kScryptR + i / 2 : i / 2) * kLanesPerBlock;
    for (std::size_t k = 0; k < kLanesPerBlock; ++k) o[k] = x[k];
  }
}

// RFC 7914 ROMix of one 128r-byte block `b`, in place, with the table `v` of n entries.
void ro_mix(std::uint8_t* b, std::uint64_t n, Lane* v) {
  Lane xs[kMixLanes], ys[kMixLanes];
  Lane* x = xs;
  Lane* y = ys;
  for (std::size_t blk = 0; blk < kMixBlocks; ++blk) {
    std::uint32_t words[kBlockWords], ordered[kBlockWords];
    std::memcpy(words, b + 64 * blk, 64);  // little-endian words (x86-64 and every target of the engine)
    for (std::size_t i = 0; i < kBlockWords; ++i) ordered[i] = words[kDiagonal[i]];
    std::memcpy(x + blk * kLanesPerBlock, ordered, 64);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    std::memcpy(v + i * kMixLanes, x, sizeof(Lane) * kMixLanes);
    block_mix(x, nullptr, y);
    std::swap(x, y);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    // Integerify: the first word of the last block (word 0 stays in place in the diagonal order).
    const std::uint64_t j = first_word(x + (kMixBlocks - 1) * kLanesPerBlock) & (n - 1);
    block_mix(x, v + j * kMixLanes, y);
    std::swap(x, y);
  }
  for (std::size_t blk = 0; blk < kMixBlocks; ++blk) {
    std::uint32_t words[kBlockWords], ordered[kBlockWords];
    std::memcpy(ordered, x + blk * kLanesPerBlock, 64);
    for (std::size_t i = 0; i < kBlockWords; ++i) words[kDiagonal[i]] = ordered[i];
    std::memcpy(b + 64 * blk, words, 64);
  }
  wipe_bytes(std::span(reinterpret_cast<std::uint8_t*>(xs), sizeof xs));
  wipe_bytes(std::span(reinterpret_cast<std::uint8_t*>(ys), sizeof ys));
}

// The table: anonymous pages, which the kernel zeroes before any other use, so it is not wiped.
class Table {
 public:
  explicit Table(std::size_t bytes) : bytes_(bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw CommandError::internal("scrypt: cannot map its table");
    ::madvise(p, bytes, MADV_HUGEPAGE);
    data_ = static_cast<Lane*>(p);
  }
  ~Table() { ::munmap(data_, bytes_); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  Lane* data() { return data_; }

 private:
  std::size_t bytes_;
  Lane* data_;
};

}  // namespace

AeadKey age_scrypt(std::string_view passphrase, std::span<const std::uint8_t> salt, int work_factor) {
  if (salt.size() != kScryptSaltSize || work_factor < 1 || work_factor > 30)
    throw CommandError::internal("invalid scrypt parameters");
  std::array<std::uint8_t, kScryptSaltLabel.size() + kScryptSaltSize> full_salt{};
  std::copy(kScryptSaltLabel.begin(), kScryptSaltLabel.end(), full_salt.begin());
  std::copy(salt.begin(), salt.end(), full_salt.begin() + kScryptSaltLabel.size());
  return scrypt_sha256(passphrase, full_salt, std::uint64_t{1} << work_factor);
}

AeadKey scrypt_sha256(std::string_view passphrase, std::span<const std::uint8_t> salt, std::uint64_t n) {
  // p = 1: one block of 128r bytes.
  std::array<std::uint8_t, 128 * kScryptR> b{};
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), 1, EVP_sha256(), static_cast<int>(b.size()), b.data()) != 1)
    throw CommandError::internal("scrypt: PBKDF2 failed");
  {
    Table table(static_cast<std::size_t>(n) * sizeof(Lane) * kMixLanes);
    ro_mix(b.data(), n, table.data());
  }
  AeadKey key{};
  const int ok = PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), b.data(),
                                   static_cast<int>(b.size()), 1, EVP_sha256(), static_cast<int>(key.size()), key.data());
  wipe_bytes(b);
  if (ok != 1) throw CommandError::internal("scrypt: PBKDF2 failed");
  return key;
}

}  // namespace qm::backup
