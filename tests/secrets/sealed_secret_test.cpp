// The key file and the sealed values of the secret store on real temporary folders: creation through
// "key.tmp" (each file call failed once on purpose), keys of the wrong length, unreadable key files,
// sealing round trips, a table of damaged sealed texts, the prepared-key sealing, the cipher keyed once
// for many texts, and node's own AES-256-GCM opening a value sealed here.
#include "secrets/sealed_secret.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/base64.h"
#include "core/command_error.h"
#include "support/failing_file_system.h"
#include "core/hex.h"
#include "support/temp_dir.h"

namespace qm::secrets {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Bytes are read in binary mode, unchanged. A file that can't be opened gives an empty string
// rather than an error, so a check for 32 bytes also fails when the key is missing.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the code under test looks at it. Existing content is replaced.
void put_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Runs f and hands back the CommandError it throws, so that a test can compare code and message in
// one step. Another exception type passes through and ends the test. When f throws nothing, a
// non-fatal failure is recorded and an empty error returned, because gtest's fatal FAIL() can't be
// used in a function that returns a value.
template <class F>
CommandError failure_of(F&& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  return CommandError("", "");
}

// A first load makes the key. The reads after it must use that same key, which the last comparison
// of the file's bytes confirms.
TEST(SecretKeyFile, MadeOnceWithMode0600AndKeptAfterwards) {
  TempDir dir;
  put_file(dir.path() / "key.tmp", "left by a failed attempt");
  // The leftover is read-only even for its owner, so for an ordinary user a creation that simply
  // opened "key.tmp" for writing would be refused. The load has to get past it, and the name must
  // be gone afterwards.
  fs::permissions(dir.path() / "key.tmp", fs::perms::owner_read);
  const std::string sealed = encrypt_secret(load_or_create_secret_key(dir.path()), "text");
  const std::string key = file_text(dir.path() / "secret.key");
  ASSERT_EQ(key.size(), 32u);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "secret.key").c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky along with the
  // permissions, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "key.tmp"));
  EXPECT_EQ(open_stored_secret(dir.path(), sealed), "text");
  EXPECT_EQ(decrypt_secret_with_key_file(dir.path(), sealed), "text");
  EXPECT_EQ(file_text(dir.path() / "secret.key"), key);
}

// The lengths are an empty file and one byte to either side of the valid 32.
TEST(SecretKeyFile, WrongLengthIsMovedAsideAndReplaced) {
  for (std::size_t length : {0, 31, 33}) {
    TempDir dir;
    const std::string old(length, 'k');
    put_file(dir.path() / "secret.key", old);
    // Reading alone refuses the key and leaves the file where it is, for the load below to move.
    // "AAAA" decodes to three bytes, too short for a sealed value, yet the key's error is the one
    // reported: this function looks at the key file before it judges the text.
    EXPECT_EQ(failure_of([&] { decrypt_secret_with_key_file(dir.path(), "AAAA"); }),
              CommandError("secrets/unavailable", "existing secret key has invalid length"));
    (void)load_or_create_secret_key(dir.path());
    EXPECT_EQ(file_text(dir.path() / "secret.key").size(), 32u) << length;
    int aside = 0;
    // The rest of the moved file's name isn't fixed here, so it is found by its beginning. Its
    // bytes must be the old ones, and there must be exactly one such file.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("secret.key.invalid-")) {
        ++aside;
        EXPECT_EQ(file_text(entry.path()), old);
      }
    }
    EXPECT_EQ(aside, 1) << length;
  }
}

TEST(SecretKeyFile, UnreadableOrMissingKeyFiles) {
  TempDir dir;
  // Decrypting needs a key that already exists. With none there it reports the missing file and,
  // as the next check shows, doesn't make one.
  EXPECT_EQ(failure_of([&] { decrypt_secret_with_key_file(dir.path(), "AAAA"); }),
            CommandError("secrets/unavailable", "existing secret key: No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(dir.path() / "secret.key"));
  // A directory at the key's name is present but can't be read as a file. That is neither a
  // missing key nor one of the wrong length, so the load must not create a key or move the entry
  // aside; both functions give the same error and the directory stays.
  fs::create_directory(dir.path() / "secret.key");
  const CommandError expected("secrets/unavailable", "existing secret key: Is a directory (os error 21)");
  EXPECT_EQ(failure_of([&] { (void)load_or_create_secret_key(dir.path()); }), expected);
  EXPECT_EQ(failure_of([&] { decrypt_secret_with_key_file(dir.path(), "AAAA"); }), expected);
  EXPECT_TRUE(fs::is_directory(dir.path() / "secret.key"));
}

// Each case arms one failure in a fresh folder, checks what is left, then loads again through the
// same file system object, where the armed failure is already spent.
TEST(SecretKeyFile, EachFailedStepOfTheCreationLeavesNoKey) {
  const struct {
    FileCall call;
    int err;
    const char* error;
    bool key_in_place;  // the failure comes after the rename
  } cases[] = {
      {FileCall::Open, EACCES, "key file: Permission denied (os error 13)", false},
      {FileCall::Write, ENOSPC, "key file: No space left on device (os error 28)", false},
      {FileCall::Fsync, EIO, "key file sync: Input/output error (os error 5)", false},
      {FileCall::Rename, EACCES, "key file rename: Permission denied (os error 13)", false},
      {FileCall::SyncDirectory, EIO, "key file sync: Input/output error (os error 5)", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FailingFileSystem failing;
    failing.fail(c.call, c.err);
    const CommandError e = failure_of([&] { (void)load_or_create_secret_key(dir.path(), failing); });
    EXPECT_EQ(e.message, c.error);
    // The expected code comes from map_errno, so this test ties the key file's errors to the
    // common errno mapping without fixing the codes itself.
    EXPECT_EQ(e.code, map_errno(c.err).code) << c.error;
    // Flushing the folder comes after the rename, so in that case the load reports an error
    // although the key is already at its final name. In the other cases the failure comes earlier
    // and no key may appear.
    EXPECT_EQ(fs::exists(dir.path() / "secret.key"), c.key_in_place) << c.error;
    EXPECT_FALSE(fs::exists(dir.path() / "key.tmp")) << c.error;
    // The next attempt succeeds.
    (void)load_or_create_secret_key(dir.path(), failing);
    // After the failed folder flush this second load meets a finished key; in the other cases it
    // makes one from nothing.
    EXPECT_EQ(file_text(dir.path() / "secret.key").size(), 32u) << c.error;
  }
}

// What a key folder holds after a load that failed part-way: never a temporary, and the old state
// (no key, or the key of the wrong length at its name) or the new one (a whole 32-byte key, the old file
// moved aside unchanged), never a mix.
void expect_old_or_new_key_state(const fs::path& dir, const std::string& old_key, const std::string& what) {
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Besides moved keys only "secret.key" is accepted, so a "key.tmp" left behind fails in the
    // other branch.
    if (name.starts_with("secret.key.invalid-")) {
      ++aside;
      EXPECT_EQ(file_text(entry.path()), old_key) << what;
    } else {
      EXPECT_EQ(name, "secret.key") << what;
    }
  }
  const bool key_there = fs::exists(dir / "secret.key");
  const std::string key = key_there ? file_text(dir / "secret.key") : std::string();
  // An empty old_key stands for a folder that had no key file, so there was nothing to move aside.
  // A key that did appear must be whole.
  if (old_key.empty()) {
    EXPECT_EQ(aside, 0) << what;
    if (key_there) { EXPECT_EQ(key.size(), 32u) << what; }
  } else if (aside == 0) {
    EXPECT_EQ(key, old_key) << what;  // the wrong key is still where it was
  } else {
    EXPECT_EQ(aside, 1) << what;
    // A missing key is accepted here: the failure may fall after the old file was moved and before
    // the new one took its name.
    if (key_there) { EXPECT_EQ(key.size(), 32u) << what; }
  }
}

// Where the test above names the steps, this one fails call 1, call 2 and so on up to the last, so
// a step added to the creation is covered without changing the table.
TEST(SecretKeyFile, FailingEachFileCallInTurnLeavesTheOldKeyStateOrTheNew) {
  const struct {
    const char* what;
    std::string old_key;  // empty: no key file at all
  } cases[] = {{"no key yet", ""}, {"a key of the wrong length", std::string(31, 'k')}};
  for (const auto& c : cases) {
    // The calls a whole creation makes, counted on a run that fails nothing.
    int calls = 0;
    {
      // The counting run starts from the same folder state as the failing runs, since moving a
      // wrong key aside can take calls that a first creation doesn't need.
      TempDir dir;
      if (!c.old_key.empty()) put_file(dir.path() / "secret.key", c.old_key);
      FailingFileSystem counting;
      (void)load_or_create_secret_key(dir.path(), counting);
      calls = counting.total_calls();
      EXPECT_GE(calls, 6) << c.what;  // the folder, the leftover, open, write, flush, rename, folder flush
    }
    for (int n = 1; n <= calls; ++n) {
      const std::string what = std::string(c.what) + ", call " + std::to_string(n);
      // A new folder for each n keeps one failure's leftovers from changing which call is the nth
      // in the next round.
      TempDir dir;
      if (!c.old_key.empty()) put_file(dir.path() / "secret.key", c.old_key);
      FailingFileSystem failing;
      failing.fail_nth(EIO, n);
      // The load may not swallow a failure of any of these calls: failure_of complains if nothing
      // is thrown, and failed() confirms that the nth call was really reached.
      const CommandError e = failure_of([&] { (void)load_or_create_secret_key(dir.path(), failing); });
      EXPECT_TRUE(failing.failed()) << what;
      // Only the ending is compared, because the words before it differ with the step that failed.
      EXPECT_TRUE(e.message.ends_with("Input/output error (os error 5)")) << what << ": " << e.message;
      expect_old_or_new_key_state(dir.path(), c.old_key, what);
      // Whatever was left, the next load ends with a whole key, and a later one keeps it.
      failing.heal();
      const std::string sealed = encrypt_secret(load_or_create_secret_key(dir.path(), failing), "text");
      EXPECT_EQ(file_text(dir.path() / "secret.key").size(), 32u) << what;
      EXPECT_EQ(decrypt_secret_with_key_file(dir.path(), sealed), "text") << what;
      // For the wrong-length key this also limits the moved files to one: a retry after the old
      // key was already moved must not produce a second.
      expect_old_or_new_key_state(dir.path(), c.old_key, what);
    }
  }
}

TEST(SecretKeyFile, AFailedReadOfTheKeyIsReportedAndTouchesNothing) {
  TempDir dir;
  (void)load_or_create_secret_key(dir.path());
  const std::string key = file_text(dir.path() / "secret.key");
  const CommandError expected("secrets/unavailable", "existing secret key: Permission denied (os error 13)");
  FailingFileSystem failing;
  // A refused read is not the same as a missing file. If the load treated it as one, it would put
  // a new key in place and the values sealed with the old key could no longer be opened.
  failing.fail(FileCall::Read, EACCES);
  EXPECT_EQ(failure_of([&] { (void)load_or_create_secret_key(dir.path(), failing); }), expected);
  // The failure is armed again because the load above used it up.
  failing.fail(FileCall::Read, EACCES);
  EXPECT_EQ(failure_of([&] { (void)read_existing_secret_key(dir.path(), failing); }), expected);
  EXPECT_EQ(failing.total_calls(), failing.calls(FileCall::Read)) << "nothing but the reads";
  EXPECT_EQ(file_text(dir.path() / "secret.key"), key);
}

TEST(SealedSecret, RoundTripsAndFreshNonces) {
  TempDir dir;
  const SecretCipher cipher = load_or_create_secret_key(dir.path());
  const std::string empty = encrypt_secret(cipher, "");
  // An empty text still carries a 12-byte nonce and a 16-byte tag: 28 bytes, which Base64 writes
  // as ten groups of four, 40 characters.
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_EQ(open_sealed_secret(cipher, parse_sealed_secret(empty)), "");
  const std::string text = "sk-\xc3\xa9\xf0\x9f\x94\x91 long enough";
  const std::string a = encrypt_secret(cipher, text);
  const std::string b = encrypt_secret(cipher, text);
  EXPECT_NE(a, b);
  // Sizes count bytes, not characters: this text has 21 bytes in UTF-8, so the sealed form decodes
  // to 21 + 28 = 49.
  EXPECT_EQ(base64_decode(a)->size(), text.size() + 28);
  EXPECT_EQ(open_sealed_secret(cipher, parse_sealed_secret(a)), text);
  EXPECT_EQ(open_sealed_secret(cipher, parse_sealed_secret(b)), text);
}

TEST(SealedSecret, DamagedTextsGiveTheirErrors) {
  TempDir dir;
  const SecretCipher cipher = load_or_create_secret_key(dir.path());
  // "value" seals to 5 + 28 = 33 bytes, a multiple of three, so this text has no padding. Bytes 0
  // to 11 are the nonce, 12 to 16 the ciphertext and 17 to 32 the tag; the flipped cases below
  // pick one byte from each part.
  const std::string good = encrypt_secret(cipher, "value");
  const std::string padded = encrypt_secret(cipher, "pad");  // 31 bytes: two "=" of padding
  ASSERT_TRUE(padded.ends_with("=="));
  // Changes one bit of the decoded bytes and encodes them again, so the text stays valid Base64 of
  // the right length and only the authentication can refuse it.
  const auto flipped = [&](std::size_t at) {
    auto bytes = base64_decode(good).value();
    bytes[at] ^= 0x01;
    return base64_encode(bytes);
  };
  const CommandError not_base64("internal", "stored secret is not valid base64");
  const CommandError truncated("internal", "stored secret is truncated");
  const CommandError no_open("secrets/unavailable", "failed to decrypt secret (wrong or missing key file)");
  // The border between the last two errors lies at the nonce: 11 bytes can't hold one and count as
  // truncated, while 12 or 27 bytes hold one but no whole tag and fail as a decryption. In "AB=="
  // the B leaves the spare bits 0001, which strict decoding refuses. The bytes ff fe open
  // correctly and are refused only afterwards, as text.
  const struct {
    const char* rule;
    std::string sealed;
    CommandError error;
  } cases[] = {
      {"not Base64 at all", "***", not_base64},
      {"padding left out", padded.substr(0, padded.find('=')), not_base64},
      {"URL-safe alphabet", "-_-_", not_base64},
      {"non-zero spare bits", "AB==", not_base64},
      {"whitespace", " " + good, not_base64},
      {"empty", "", truncated},
      {"11 bytes", base64_encode(std::vector<std::uint8_t>(11)), truncated},
      {"12 bytes", base64_encode(std::vector<std::uint8_t>(12)), no_open},
      {"27 bytes", base64_encode(std::vector<std::uint8_t>(27)), no_open},
      {"a nonce byte changed", flipped(0), no_open},
      {"a ciphertext byte changed", flipped(12), no_open},
      {"a tag byte changed", flipped(base64_decode(good)->size() - 1), no_open},
      {"not UTF-8 inside", encrypt_secret(cipher, "\xff\xfe"), CommandError("internal", "decrypted secret is not UTF-8")},
  };
  // One prepared cipher meets every case in turn: a failed open leaves its context fit for the next text.
  PreparedSecretCipher prepared(cipher);
  // The three ways of opening must agree on every case, whether the key comes from the folder or
  // from a prepared cipher.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { open_stored_secret(dir.path(), c.sealed); }), c.error) << c.rule;
    EXPECT_EQ(failure_of([&] { decrypt_secret_with_key_file(dir.path(), c.sealed); }), c.error) << c.rule;
    EXPECT_EQ(failure_of([&] { prepared.open(parse_sealed_secret(c.sealed)); }), c.error) << c.rule;
  }
  EXPECT_EQ(prepared.open(parse_sealed_secret(good)), "value");
  // Parsing comes first: a malformed text never makes a key file.
  TempDir empty_dir;
  EXPECT_EQ(failure_of([&] { open_stored_secret(empty_dir.path(), "***"); }), not_base64);
  // In an empty folder this function reports the text's fault, where decrypt_secret_with_key_file
  // would report the missing key.
  EXPECT_EQ(failure_of([&] { open_stored_secret(empty_dir.path(), "AAAA"); }), truncated);
  EXPECT_FALSE(fs::exists(empty_dir.path() / "secret.key"));
}

TEST(SealedSecret, APreparedCipherSealsAndOpensTheSameForm) {
  TempDir dir, other;
  const SecretCipher cipher = load_or_create_secret_key(dir.path());
  const SecretCipher foreign = load_or_create_secret_key(other.path());
  PreparedSecretCipher prepared(cipher);
  const std::string text = "sk-\xc3\xa9 prepared";
  std::vector<std::string> sealed;
  // The middle text is empty, so the one context goes from a text to nothing and back to the same
  // text; sealed[0] and sealed[2] can then be compared.
  for (int i = 0; i < 3; ++i) sealed.push_back(prepared.seal(i == 1 ? "" : text));
  EXPECT_NE(sealed[0], sealed[2]);  // a fresh nonce for every text
  EXPECT_EQ(base64_decode(sealed[0])->size(), text.size() + 28);
  // Values cross in both directions: the one-shot function opens what the prepared cipher sealed,
  // and the prepared cipher opens what the one-shot function sealed.
  EXPECT_EQ(open_sealed_secret(cipher, parse_sealed_secret(sealed[0])), text);
  EXPECT_EQ(open_sealed_secret(cipher, parse_sealed_secret(sealed[1])), "");
  EXPECT_EQ(prepared.open(parse_sealed_secret(encrypt_secret(cipher, text))), text);
  EXPECT_EQ(prepared.open(parse_sealed_secret(sealed[2])), text);
  // Opening and sealing interleave on one key, and another key's text is refused like a damaged one.
  EXPECT_EQ(failure_of([&] { prepared.open(parse_sealed_secret(encrypt_secret(foreign, text))); }),
            CommandError("secrets/unavailable", "failed to decrypt secret (wrong or missing key file)"));
  EXPECT_EQ(failure_of([&] { open_sealed_secret(foreign, parse_sealed_secret(prepared.seal(text))); }),
            CommandError("secrets/unavailable", "failed to decrypt secret (wrong or missing key file)"));
}

TEST(SealedSecret, PreparedKeySealsForAnotherKeyFile) {
  TempDir dir;
  const std::vector<std::uint8_t> key(32, 0x5a);
  // Sixteen bytes would be a valid AES-128 key, so the length has to be refused explicitly rather
  // than left to select a different cipher.
  EXPECT_EQ(failure_of([&] { encrypt_with_prepared_key(std::vector<std::uint8_t>(16), "x"); }),
            CommandError("secrets/unavailable", "invalid prepared credential key"));
  // Sealing here needs no folder. The same 32 raw bytes are written as the key file only
  // afterwards, and the ordinary read path then opens the value.
  const std::string sealed = encrypt_with_prepared_key(key, "restored");
  put_file(dir.path() / "secret.key", std::string(key.begin(), key.end()));
  EXPECT_EQ(decrypt_secret_with_key_file(dir.path(), sealed), "restored");
}

TEST(SealedSecret, NodeCryptoOpensTheSealedForm) {
  TempDir dir;
  const SecretCipher cipher = load_or_create_secret_key(dir.path());
  const std::string text = "sk-cross-check \xe2\x9c\x93";
  const std::string sealed = encrypt_secret(cipher, text);
  // With -e there is no script name in process.argv, so the two arguments start at index 1. The
  // script splits the bytes into 12 of nonce, the ciphertext and 16 of tag; final() throws if the
  // tag doesn't match, and node then exits with a non-zero status.
  const std::string script = R"(
const c = require('crypto');
const [key, sealed] = process.argv.slice(1);
const b = Buffer.from(sealed, 'base64');
const d = c.createDecipheriv('aes-256-gcm', Buffer.from(key, 'hex'), b.subarray(0, 12));
d.setAuthTag(b.subarray(b.length - 16));
process.stdout.write(Buffer.concat([d.update(b.subarray(12, b.length - 16)), d.final()]));
)";
  // The script travels in an environment variable, so its own quotes and line breaks need no shell
  // escaping. The key in hex and the sealed text in standard Base64 contain no character that the
  // shell would split or expand.
  const std::string command = "node -e \"$QM_SCRIPT\" " + hex_lower(cipher.key()) + " " + sealed;
  ::setenv("QM_SCRIPT", script.c_str(), 1);
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  // Output is appended by count and read to its end before pclose, which waits for node. A status
  // of 0 therefore means that node was found and that the tag was accepted.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace qm::secrets
