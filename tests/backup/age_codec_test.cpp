// The age layer of the backup archive: files written here open in the age command and in the npm
// age-encryption peer and theirs open here, byte for byte; everything else is refused with the reader's
// errors; a full disk and a cut file are never taken for success.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "backup/age_crypto.h"
#include "backup/age_reader.h"
#include "backup/age_writer.h"
#include "backup/passphrase.h"
#include "backup/backup_test_support.h"
#include "core/base64.h"
#include "support/failing_file_system.h"
#include "core/hex.h"
#include "core/random.h"
#include "core/unique_fd.h"
#include "support/test_support.h"

namespace qm::backup {
namespace {

using testing::Bytes;
using testing_support::error_of;
using testing_support::kNoError;
using testing_support::TempDir;

constexpr std::string_view kPass = "correct horse battery staple";
constexpr std::size_t kPeerSizes[] = {0, 65535, 65536, 65537, 131072};

// The sealed size of a payload: every chunk 16 bytes longer, and an empty payload one empty chunk.
std::size_t sealed_size(std::size_t n) {
  const std::size_t chunks = n == 0 ? 1 : (n + kChunkSize - 1) / kChunkSize;
  return n + chunks * kAeadTagSize;
}

TEST(AgeCodec, RoundTripsAroundChunkEdgesWithFullLastChunks) {
  std::size_t header_size = 0;
  for (const std::size_t n : {0uz, 1uz, 65535uz, 65536uz, 65537uz, 131072uz, 200000uz}) {
    const Bytes plain = testing::pattern_bytes(n, static_cast<std::uint32_t>(n));
    const Bytes file = testing::age_encrypt(plain, kPass, 10);
    // A payload of whole chunks ends with a full chunk flagged last, not with an empty one.
    ASSERT_GT(file.size(), sealed_size(n));
    const std::size_t header = file.size() - sealed_size(n);
    if (header_size == 0) header_size = header;
    EXPECT_EQ(header, header_size) << n;
    EXPECT_EQ(testing::age_decrypt(file, kPass), plain) << n;
  }
}

TEST(AgeCodec, HeaderIsOneScryptStanzaOfFactor18InCanonicalBase64) {
  int calls = 0;
  const Bytes file = testing::age_encrypt(testing_support::bytes_of("x"), kPass, kScryptWorkFactor,
                                          testing::counting(calls, testing::fake_scrypt));
  EXPECT_EQ(calls, 1);
  testing::MemorySource memory(file);
  const AgeHeader header = read_age_header(memory);
  ASSERT_EQ(header.stanzas.size(), 1u);
  const auto& args = header.stanzas[0].args;
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "scrypt");
  EXPECT_EQ(base64_unpadded_decode(args[1]).value_or(Bytes{}).size(), 16u);
  EXPECT_EQ(args[2], "18");
  EXPECT_EQ(header.stanzas[0].body.size(), 32u);
  const std::string text(file.begin(), file.begin() + 22);
  EXPECT_EQ(text, "age-encryption.org/v1\n");
  // Random per file: salt, file key and nonce.
  const Bytes again = testing::age_encrypt(testing_support::bytes_of("x"), kPass, kScryptWorkFactor, testing::fake_scrypt);
  EXPECT_NE(again, file);
}

// OpenSSL's own scrypt, the reference the derivation here is held to.
AeadKey openssl_scrypt(std::string_view passphrase, std::span<const std::uint8_t> salt, std::uint64_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  std::uint32_t r = 8, p = 1;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(passphrase.data()), passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_end(),
  };
  AeadKey key{};
  EXPECT_EQ(EVP_KDF_derive(ctx, key.data(), key.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return key;
}

TEST(AgeCodec, ScryptEqualsOpenSslsAndTheRfcVector) {
  // RFC 7914, section 12: "pleaseletmein", "SodiumChloride", N = 16384, r = 8, p = 1 (the first 32 of its
  // 64 bytes: PBKDF2's output blocks do not depend on the length asked for).
  const AeadKey rfc = scrypt_sha256("pleaseletmein", testing_support::bytes_of("SodiumChloride"), 16384);
  EXPECT_EQ(hex_lower(rfc), "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2");
  struct Case {
    std::string passphrase;
    Bytes salt;
    std::uint64_t n;
  } cases[] = {
      {"", {}, 2},
      {"correct horse battery staple", testing::pattern_bytes(44, 1), 1024},
      {std::string(1024, 'p'), testing::pattern_bytes(3, 2), 4096},
      {"\xE2\x82\xAC\xE2\x82\xAC", testing::pattern_bytes(100, 3), 1 << 14},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scrypt_sha256(c.passphrase, c.salt, c.n), openssl_scrypt(c.passphrase, c.salt, c.n)) << c.n;
  // The recipient's own: the label before the salt, N = 2^18.
  const Bytes salt = testing::pattern_bytes(16, 4);
  Bytes full(kScryptSaltLabel.begin(), kScryptSaltLabel.end());
  full.insert(full.end(), salt.begin(), salt.end());
  EXPECT_EQ(age_scrypt(kPass, salt, 18), openssl_scrypt(kPass, full, 1 << 18));
}

// ---- the real peers ------------------------------------------------------------------------------------

TEST(AgeCodec, AgeCommandDecryptsOurFilesAndWeDecryptItsFiles) {
  TempDir dir;
  for (const std::size_t n : kPeerSizes) {
    SCOPED_TRACE(n);
    const Bytes plain = testing::pattern_bytes(n, 7);
    const auto in = dir.path() / ("plain" + std::to_string(n));
    const auto ours = dir.path() / ("ours" + std::to_string(n) + ".age");
    const auto back = dir.path() / ("back" + std::to_string(n));
    testing::write_file(in, plain);
    testing::write_file(ours, testing::age_encrypt(plain, kPass));
    const auto d = testing::run_age({"-d", "-o", back.string(), ours.string()}, kPass);
    ASSERT_EQ(d.exit_code, 0) << d.output;
    // For an empty payload age creates no output file.
    EXPECT_EQ(std::filesystem::exists(back) ? testing::read_file(back) : Bytes{}, plain);

    const auto theirs = dir.path() / ("theirs" + std::to_string(n) + ".age");
    const auto p = testing::run_age({"-p", "-o", theirs.string(), in.string()}, kPass);
    ASSERT_EQ(p.exit_code, 0) << p.output;
    EXPECT_EQ(testing::age_decrypt(testing::read_file(theirs), kPass), plain);
  }
}

TEST(AgeCodec, AgeCommandRefusesTheWrongPassphraseOnOurFiles) {
  TempDir dir;
  const auto file = dir.path() / "f.age";
  testing::write_file(file, testing::age_encrypt(testing::pattern_bytes(10), kPass));
  const auto d = testing::run_age({"-d", "-o", (dir.path() / "out").string(), file.string()}, "not the passphrase");
  EXPECT_EQ(d.exit_code, 1);
  EXPECT_NE(d.output.find("age: error: incorrect passphrase"), std::string::npos) << d.output;
}

TEST(AgeCodec, NpmPeerDecryptsOurFilesAndWeDecryptItsFiles) {
  TempDir dir;
  for (const std::size_t n : kPeerSizes) {
    SCOPED_TRACE(n);
    const Bytes plain = testing::pattern_bytes(n, 11);
    const auto in = dir.path() / ("plain" + std::to_string(n));
    const auto ours = dir.path() / ("ours" + std::to_string(n) + ".age");
    const auto back = dir.path() / ("back" + std::to_string(n));
    testing::write_file(in, plain);
    testing::write_file(ours, testing::age_encrypt(plain, kPass));
    const auto d = testing::run_npm_peer({"decrypt", ours.string(), back.string()}, kPass);
    ASSERT_EQ(d.exit_code, 0) << d.output;
    EXPECT_EQ(testing::read_file(back), plain);

    const auto theirs = dir.path() / ("theirs" + std::to_string(n) + ".age");
    const auto e = testing::run_npm_peer({"encrypt", "18", in.string(), theirs.string()}, kPass);
    ASSERT_EQ(e.exit_code, 0) << e.output;
    EXPECT_EQ(testing::age_decrypt(testing::read_file(theirs), kPass), plain);
  }
}

// ---- refusals ------------------------------------------------------------------------------------------

// A file sealed with primitives, so that a test can write what no writer would: other stanzas beside
// the passphrase one (the MAC still right), chunks with any flag.
struct ForgedChunk {
  Bytes plain;
  bool last;
};
Bytes forge_age_file(const std::vector<std::string>& extra_stanza_lines, const std::vector<ForgedChunk>& chunks) {
  std::array<std::uint8_t, kFileKeySize> file_key{};
  std::array<std::uint8_t, kScryptSaltSize> salt{};
  std::array<std::uint8_t, kPayloadNonceSize> nonce{};
  random_bytes(file_key);
  random_bytes(salt);
  random_bytes(nonce);
  const AeadKey wrap = testing::fake_scrypt(kPass, salt, 10);
  std::array<std::uint8_t, kWrappedFileKeySize> wrapped{};
  ChaChaPoly(wrap).seal(std::array<std::uint8_t, kAeadNonceSize>{}, file_key, wrapped.data());
  std::string header = "age-encryption.org/v1\n-> scrypt " + base64_unpadded_encode(salt) + " 10\n" +
                       base64_unpadded_encode(wrapped) + "\n";
  for (const auto& line : extra_stanza_lines) header += line + "\n";
  header += "---";
  const auto mac = hmac_sha256(hkdf_sha256(file_key, {}, "header"), as_bytes(header));
  header += " " + base64_unpadded_encode(mac) + "\n";
  Bytes file(header.begin(), header.end());
  file.insert(file.end(), nonce.begin(), nonce.end());
  ChaChaPoly payload(hkdf_sha256(file_key, nonce, "payload"));
  std::uint64_t counter = 0;
  for (const auto& c : chunks) {
    Bytes sealed(c.plain.size() + kAeadTagSize);
    payload.seal(stream_nonce(counter++, c.last), c.plain, sealed.data());
    file.insert(file.end(), sealed.begin(), sealed.end());
  }
  return file;
}

// A header that is still open (one long stanza body) when the file reaches `size` bytes.
Bytes header_open_to(std::size_t size) {
  std::string text = "age-encryption.org/v1\n-> grease\n";
  while (text.size() < size) {
    text.append(64, 'A');
    text += '\n';
  }
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

TEST(AgeCodec, RefusesEverythingButOneGoodPassphraseFileWithTheReadersErrors) {
  TempDir dir;
  const Bytes plain = testing::pattern_bytes(70000, 3);
  const Bytes good = testing::age_encrypt(plain, kPass, 10, testing::fake_scrypt);

  // The peers' files: work factor 19 (the npm peer can write it, age cannot) and an X25519 recipient.
  const auto in = dir.path() / "in";
  testing::write_file(in, testing::pattern_bytes(100));
  const auto factor19 = dir.path() / "f19.age";
  const auto npm = testing::run_npm_peer({"encrypt", "19", in.string(), factor19.string()}, kPass);
  ASSERT_EQ(npm.exit_code, 0) << npm.output;
  const auto key = dir.path() / "key.txt";
  ASSERT_EQ(testing::run_program({"age-keygen", "-o", key.string()}, dir.path()).exit_code, 0);
  const auto x25519 = dir.path() / "x.age";
  ASSERT_EQ(testing::run_program({"age", "-e", "-i", key.string(), "-o", x25519.string(), in.string()}, dir.path()).exit_code, 0);

  Bytes flipped = good;
  flipped[flipped.size() - 100] ^= 1;
  Bytes wrong_pass_file = good;
  Bytes truncated(good.begin(), good.end() - 1);
  const Bytes full_chunk = testing::pattern_bytes(kChunkSize, 5);
  const Bytes small = testing::pattern_bytes(1000, 6);
  const std::string other_stanza =
      "-> X25519 " + base64_unpadded_encode(testing::pattern_bytes(32)) + "\n" +
      base64_unpadded_encode(testing::pattern_bytes(32, 2));
  const std::string unlock = "backup/unlock-failed";
  const std::string invalid = "backup/invalid-archive";

  struct Case {
    std::string name;
    Bytes file;
    std::string passphrase;
    std::string code;
    std::string message;  // exact, or a prefix when it ends with ": "
    int scrypt_calls;
  } cases[] = {
      {"npm work factor 19", testing::read_file(factor19), std::string(kPass), invalid,
       "scrypt work factor 19 exceeds the supported ceiling 18", 0},
      {"X25519 recipient", testing::read_file(x25519), std::string(kPass), invalid,
       "backup must use a passphrase recipient", 0},
      {"passphrase stanza beside another", forge_age_file({other_stanza}, {{small, true}}), std::string(kPass), invalid,
       "backup must use a passphrase recipient", 0},
      {"wrong passphrase", wrong_pass_file, "another passphrase", unlock, "archive authentication failed: ", 1},
      {"flipped ciphertext byte", flipped, std::string(kPass), unlock, "archive authentication failed: ", 1},
      {"truncated by one byte", truncated, std::string(kPass), unlock, "archive authentication failed: ", 1},
      {"empty file", {}, std::string(kPass), unlock, "archive authentication failed: ", 0},
      {"short file not in the age format", testing_support::bytes_of("hello\n"), std::string(kPass), unlock,
       "archive authentication failed: ", 0},
      {"empty last chunk after a full one", forge_age_file({}, {{full_chunk, false}, {{}, true}}), std::string(kPass),
       unlock, "archive authentication failed: ", 1},
      {"chunk after the last one", forge_age_file({}, {{full_chunk, true}, {small, true}}), std::string(kPass), unlock,
       "archive authentication failed: ", 1},
      {"last flag missing", forge_age_file({}, {{small, false}}), std::string(kPass), unlock,
       "archive authentication failed: ", 1},
      {"header still open at byte 65,536", header_open_to(70000), std::string(kPass), invalid,
       "encrypted backup exceeds limit", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // The factor 19 file and the X25519 file would need the real scrypt; the others were sealed with the
    // stand-in.
    const CommandError e = error_of([&] { testing::age_decrypt(c.file, c.passphrase, testing::counting(calls, testing::fake_scrypt)); });
    EXPECT_EQ(e.code, c.code) << e.message;
    if (c.message.ends_with(": "))
      EXPECT_TRUE(e.message.starts_with(c.message) && e.message.size() > c.message.size()) << e.message;
    else
      EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(calls, c.scrypt_calls);
  }
  // The good file itself, and its forged twin, open.
  EXPECT_EQ(testing::age_decrypt(good, kPass, testing::fake_scrypt), plain);
  EXPECT_EQ(testing::age_decrypt(forge_age_file({}, {{full_chunk, false}, {small, true}}), kPass, testing::fake_scrypt).size(),
            kChunkSize + small.size());
}

TEST(AgeCodec, HeaderEndingAtTheCeilingIsReadAndOnePastItIsNot) {
  // Two stanzas (so the stanza check answers) whose header and nonce end exactly at byte 65,536, and the
  // same one byte longer.
  for (const std::size_t pad : {0uz, 1uz}) {
    std::string text = "age-encryption.org/v1\n-> scrypt AAAAAAAAAAAAAAAAAAAAAA 10\n" + std::string(43, 'A') + "\n-> grease ";
    const std::string tail = "\n\n--- " + std::string(43, 'A') + "\n";
    // The grease stanza's argument fills the header up to the ceiling, its body is empty.
    text += std::string(kAgeHeaderLimit - kPayloadNonceSize - tail.size() - text.size() + pad, 'A') + tail;
    Bytes file(text.begin(), text.end());
    file.resize(file.size() + kPayloadNonceSize + 100, 0);
    const CommandError e = error_of([&] { testing::age_decrypt(file, kPass, testing::fake_scrypt); });
    EXPECT_EQ(e.message, pad == 0 ? "backup must use a passphrase recipient" : "encrypted backup exceeds limit") << pad;
  }
}

TEST(AgeCodec, BoundedSourceStopsAtItsLimit) {
  const Bytes data(300, 0);
  testing::MemorySource memory(data);
  BoundedSourceReader source(memory, 256);
  std::vector<std::uint8_t> buf(1000);
  EXPECT_EQ(source.read(buf), 256u);
  EXPECT_EQ(error_of([&] { source.read(buf); }), CommandError::backup_invalid_archive("encrypted backup exceeds limit"));
  source.set_limit(kArchiveSourceLimit);
  EXPECT_EQ(source.read(buf), 44u);
  EXPECT_EQ(source.read(buf), 0u);
  EXPECT_EQ(source.consumed(), 300u);
}

TEST(AgeCodec, AFileCutAnywhereNeverReadsAsComplete) {
  const Bytes plain = testing::pattern_bytes(2 * kChunkSize + 300, 9);
  const Bytes file = testing::age_encrypt(plain, kPass, 10, testing::fake_scrypt);
  const std::size_t header = file.size() - sealed_size(plain.size());
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < header + kPayloadNonceSize + 40; ++i) cuts.push_back(i);
  for (std::size_t edge = header + kPayloadNonceSize; edge < file.size(); edge += kEncryptedChunkSize)
    for (std::size_t i = edge > 40 ? edge - 40 : 0; i < edge + 40 && i < file.size(); ++i) cuts.push_back(i);
  for (std::size_t i = file.size() - 40; i < file.size(); ++i) cuts.push_back(i);
  for (std::size_t i = header; i < file.size(); i += 997) cuts.push_back(i);
  for (const std::size_t cut : cuts) {
    const std::span<const std::uint8_t> part(file.data(), cut);
    const CommandError e = error_of([&] { testing::age_decrypt(part, kPass, testing::fake_scrypt); });
    ASSERT_EQ(e.code, "backup/unlock-failed") << "cut at " << cut << ": " << e.message;
  }
  // Short reads from the file change nothing.
  testing::MemorySource trickle(file, 777);
  BoundedSourceReader source(trickle, kAgeHeaderLimit);
  AgeDecryptor dec(source, kPass, testing::fake_scrypt);
  Bytes out(plain.size() + 10);
  EXPECT_EQ(read_full(dec, out), plain.size());
  out.resize(plain.size());
  EXPECT_EQ(out, plain);
}

// ---- faults --------------------------------------------------------------------------------------------

TEST(AgeCodec, NoSpaceAtWriteOrFsyncReachesTheCallerAsFsNoSpace) {
  TempDir dir;
  const Bytes plain = testing::pattern_bytes(3 * kChunkSize, 4);
  struct Fault {
    FileCall call;
    int occurrence;
  } faults[] = {{FileCall::Write, 1}, {FileCall::Write, 2}, {FileCall::Write, 4}, {FileCall::Fsync, 1}};
  for (const auto& f : faults) {
    SCOPED_TRACE(static_cast<int>(f.call) * 10 + f.occurrence);
    FailingFileSystem fs;
    fs.fail(f.call, ENOSPC, f.occurrence);
    UniqueFd fd;
    ASSERT_FALSE(fs.open(AT_FDCWD, (dir.path() / "out.age").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, fd));
    const CommandError e = error_of([&] {
      FileSink sink(fs, fd.get());
      AgeEncryptor enc(sink, kPass, {10, testing::fake_scrypt});
      enc.write(plain);
      enc.finish();
      sink.sync();
    });
    EXPECT_TRUE(fs.failed());
    EXPECT_EQ(e.code, "fs/no-space") << e.message;
  }
}

TEST(AgeCodec, ScryptSetupFailureIsAnInternalEncryptionSetupError) {
  testing::VectorSink sink;
  const ScryptFunction refuse = [](std::string_view, std::span<const std::uint8_t>, int) -> AeadKey {
    throw CommandError::internal("scrypt: memory limit exceeded");
  };
  EXPECT_EQ(error_of([&] { AgeEncryptor(sink, kPass, {18, refuse}); }),
            CommandError::internal("archive encryption setup failed: scrypt: memory limit exceeded"));
  EXPECT_TRUE(sink.data.empty());
}

// ---- the header made beside the payload ------------------------------------------------------------

TEST(AgeCodec, AHeaderMadeBesideThePayloadFillsExactlyTheBytesHeldForIt) {
  // Work factors of one and two digits: the bytes held follow the header's length.
  for (const int work_factor : {9, 10}) {
    SCOPED_TRACE(work_factor);
    const Bytes plain = testing::pattern_bytes(2 * kChunkSize + 5, 11);
    testing::VectorSink sink;
    AgeEncryptor enc(sink, Passphrase(std::string(kPass)), {work_factor, testing::fake_scrypt},
                     AgeEncryptor::header_later);
    const std::size_t held = sink.data.size();
    ASSERT_GT(held, 0u);
    EXPECT_EQ(std::count(sink.data.begin(), sink.data.end(), 0), static_cast<std::ptrdiff_t>(held));
    enc.write(plain);
    enc.finish();
    const std::string header = enc.take_header();
    ASSERT_EQ(header.size(), held);
    std::copy(header.begin(), header.end(), sink.data.begin());
    EXPECT_EQ(testing::age_decrypt(sink.data, kPass, testing::fake_scrypt), plain);
    // As long a file as the writer that makes its header first writes.
    const Bytes first = testing::age_encrypt(plain, kPass, work_factor);
    EXPECT_EQ(first.size(), sink.data.size());
    EXPECT_EQ(error_of([&] { (void)enc.take_header(); }).code, "internal");
  }
}

TEST(AgeCodec, AFailedScryptBesideThePayloadIsTheSetupErrorWhenTheHeaderIsTaken) {
  const ScryptFunction refuse = [](std::string_view, std::span<const std::uint8_t>, int) -> AeadKey {
    throw CommandError::internal("scrypt: memory limit exceeded");
  };
  const CommandError failed = CommandError::internal("archive encryption setup failed: scrypt: memory limit exceeded");
  testing::VectorSink sink;
  AgeEncryptor enc(sink, Passphrase(std::string(kPass)), {18, refuse}, AgeEncryptor::header_later);
  enc.write(testing::pattern_bytes(100, 1));
  enc.finish();
  EXPECT_EQ(error_of([&] { (void)enc.take_header(); }), failed);
  // Asked before the payload is done, the failure shows as soon as the thread has met it.
  AgeEncryptor early(sink, Passphrase(std::string(kPass)), {18, refuse}, AgeEncryptor::header_later);
  CommandError seen = kNoError;
  for (int i = 0; i < 5000 && seen == kNoError; ++i) {
    seen = error_of([&] { early.check_header(); });
    if (seen == kNoError) ::usleep(1000);
  }
  EXPECT_EQ(seen, failed);
  // One that does not fail throws nothing, before and after its header is made.
  AgeEncryptor good(sink, Passphrase(std::string(kPass)), {10, testing::fake_scrypt}, AgeEncryptor::header_later);
  EXPECT_EQ(error_of([&] { good.check_header(); }), kNoError);
  good.finish();
  (void)good.take_header();
  EXPECT_EQ(error_of([&] { good.check_header(); }), kNoError);
  // An encryptor dropped before its header is taken waits for the scrypt rather than leaving it running.
  { AgeEncryptor dropped(sink, Passphrase(std::string(kPass)), {10, testing::fake_scrypt}, AgeEncryptor::header_later); }
}

TEST(AgePassphrase, PolicyCountsCharactersAndBytes) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(11, 'a'), false},
      {std::string(12, 'a'), true},
      {[] { std::string s; for (int i = 0; i < 12; ++i) s += "\xE2\x82\xAC"; return s; }(), true},  // 36 bytes
      {[] { std::string s; for (int i = 0; i < 11; ++i) s += "\xE2\x82\xAC"; return s; }(), false},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {std::string(12, 'a') + "\xFF", false},
  };
  for (const auto& c : cases) {
    const CommandError e = error_of([&] { check_passphrase_policy(c.text); });
    if (c.ok)
      EXPECT_EQ(e, kNoError) << c.text.size();
    else
      EXPECT_EQ(e, CommandError::backup_password_policy(
                       "backup passphrase must contain at least 12 characters and at most 1024 UTF-8 bytes"))
          << c.text.size();
  }
  Passphrase p(std::string(20, 'x'));
  Passphrase moved(std::move(p));
  EXPECT_EQ(moved.view(), std::string(20, 'x'));
  EXPECT_TRUE(p.view().empty());
  moved.wipe();
  EXPECT_TRUE(moved.view().empty());
}

}  // namespace
}  // namespace qm::backup
