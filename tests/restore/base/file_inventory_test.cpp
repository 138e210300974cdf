// The file inventory over a real database in a temporary data directory: how each registry row and file
// agree (every availability), the failures of the walk one case each, and walks over unchanged data.
#include <gtest/gtest.h>

#include "backup/capture_fixtures.h"
#include "core/sha256.h"
#include "db/database.h"
#include "db/query.h"
#include "restore/base/file_inventory.h"
#include "secrets/sealed_secret.h"
#include "support/failing_file_system.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using namespace qm::backup::testing;
using testing_support::error_of;
using testing_support::kNoError;
using testing_support::TempDir;

struct BlobRowSpec {
  std::string key;
  std::optional<std::string> storage_uri;
  std::optional<std::int64_t> byte_size;
  std::optional<std::string> sha256;
  bool deleted = false;
};

// Each test starts from a fresh data directory with an open database and the shipped plugins, adds
// rows and files separately, then walks. Members are public because the case lambdas reach them
// through a FileInventoryTest&, which protected access from the generated test class would not
// allow.
class FileInventoryTest : public ::testing::Test {
 public:
  // Has to build everything from nothing, since EachFailureOfTheWalk deletes data_ and calls it
  // again for each case.
  void SetUp() override {
    conn_ = db::open_database(data_).connection;
    write_shipped_plugins(data_);
  }

  void add_row(const BlobRowSpec& row) {
    auto st = db::prepare_statement(conn_,
                                    "INSERT INTO blob_objects (key, kind, byte_size, sha256, storage_uri, created_at, "
                                    "deleted_at) VALUES (?1, 'unknown', ?2, ?3, ?4, '2026-01-01T00:00:00.000Z', ?5)");
    db::execute(st, {row.key, row.byte_size, row.sha256, row.storage_uri,
                     row.deleted ? std::optional<std::string>("2026-01-02T00:00:00.000Z") : std::nullopt});
  }
  // Sealing needs the key, so load_or_create_secret_key leaves a secret.key in data_ as a side
  // effect. A case that wants the secret without the file must delete it afterwards.
  void add_secret(std::string_view name, std::string_view value) {
    const std::string sealed = secrets::encrypt_secret(secrets::load_or_create_secret_key(data_), value);
    auto st = db::prepare_statement(conn_, "INSERT INTO app_kv (key, value_json, updated_at) VALUES (?1, ?2, 'now')");
    db::execute(st, {"quire-mark-secret:" + std::string(name), sealed});
  }
  // The name is the encoded one on disk, not the row's key: bookfile:3 is stored as bookfile%3A3,
  // and the slash of cover:a/b becomes %2F.
  void add_blob_file(std::string_view name, std::string_view text) { write_text_file(data_ / "blobs" / name, std::string(text)); }

  BackupFileInventory walk(backup::Checkpoint checkpoint = [] {}) {
    return walk_backup_file_inventory(conn_, data_, shipped_source(data_), checkpoint);
  }
  CommandError walk_error() {
    return error_of([&] { walk(); });
  }

  // Order matters: data_ is initialised from dir_, and since members are destroyed in reverse,
  // conn_ closes before dir_ goes away.
  TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  sql::Connection conn_;
};

TEST_F(FileInventoryTest, EachAvailabilityOfARegistryRowAndAFile) {
  const std::string hello_sha = sha256_hex("hello");
  std::string upper_sha = hello_sha;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The result is the same digest in other letters, and bookfile:4 shows that the walk
  // compares the text exactly: it counts as a mismatch.
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  add_row({"bookfile:1", std::nullopt, 5, hello_sha});
  add_row({"bookfile:2", "blobs/bookfile%3A2", 5, hello_sha});
  add_row({"bookfile:3", "blobs/bookfile%3A3", 6, hello_sha});
  add_blob_file("bookfile%3A3", "hello");
  add_row({"bookfile:4", "blobs/bookfile%3A4", 5, upper_sha});
  add_blob_file("bookfile%3A4", "hello");
  // Size and digest match the file, but without a storage_uri the row does not claim it: the entry
  // keeps the key and is still unregistered_file.
  add_row({"bookfile:5", std::nullopt, 5, hello_sha});
  add_blob_file("bookfile%3A5", "hello");
  add_row({"bookfile:6", "blobs/bookfile%3A6", 5, hello_sha});
  add_blob_file("bookfile%3A6", "hello");
  // With neither size nor digest recorded there is nothing to contradict the file, so it counts as
  // local.
  add_row({"bookfile:7", "blobs/bookfile%3A7", std::nullopt, std::nullopt});
  add_blob_file("bookfile%3A7", "hello");
  // A deleted row no longer owns its file, even though path, size and digest agree; the entry has
  // no key.
  add_row({"bookfile:8", "blobs/bookfile%3A8", 5, hello_sha, /*deleted=*/true});
  add_blob_file("bookfile%3A8", "hello");
  add_blob_file("stray", "x");
  // The encoding writes upper-case hexadecimal digits: a file named with lower-case ones is not the row's.
  add_row({"cover:a/b", "blobs/cover%3Aa%2Fb", 5, hello_sha});
  add_blob_file("cover%3aa%2fb", "hello");
  // Unlike the cover row, this one has no storage_uri, so its own path is unavailable rather than
  // missing_local_file. The lower-case file gets a separate entry in both cases.
  add_row({"font:a/b", std::nullopt, 5, hello_sha});
  add_blob_file("font%3aa%2fb", "hello");

  using A = BlobAvailability;
  // Keyed by managed path, whether or not a file is there. The nine live rows give one entry each,
  // under the path their key encodes to, and the four files no live row matches (bookfile%3A8, the
  // two lower-case names and stray) add one without a key: 13 in all.
  const std::map<std::string, TargetBlob> expected = {
      {"blobs/bookfile%3A1", {"bookfile:1", A::unavailable}},
      {"blobs/bookfile%3A2", {"bookfile:2", A::missing_local_file}},
      {"blobs/bookfile%3A3", {"bookfile:3", A::registry_mismatch}},
      {"blobs/bookfile%3A4", {"bookfile:4", A::registry_mismatch}},
      {"blobs/bookfile%3A5", {"bookfile:5", A::unregistered_file}},
      {"blobs/bookfile%3A6", {"bookfile:6", A::local}},
      {"blobs/bookfile%3A7", {"bookfile:7", A::local}},
      {"blobs/bookfile%3A8", {std::nullopt, A::unregistered_file}},
      {"blobs/cover%3Aa%2Fb", {"cover:a/b", A::missing_local_file}},
      {"blobs/cover%3aa%2fb", {std::nullopt, A::unregistered_file}},
      {"blobs/font%3Aa%2Fb", {"font:a/b", A::unavailable}},
      {"blobs/font%3aa%2fb", {std::nullopt, A::unregistered_file}},
      {"blobs/stray", {std::nullopt, A::unregistered_file}},
  };
  const BackupFileInventory inventory = walk();
  EXPECT_EQ(inventory.blobs, expected);
  // Files: the blob files, both plugin areas and no key file (none was made).
  EXPECT_EQ(inventory.files.at("blobs/bookfile%3A6"), (backup::CapturedFile{"blobs/bookfile%3A6", 5, hello_sha}));
  EXPECT_TRUE(inventory.files.contains("bundled-plugins/tts/manifest.json"));
  EXPECT_FALSE(inventory.files.contains("secret.key"));
  EXPECT_FALSE(inventory.files.contains("quire-mark.db"));
}

// Each case makes one change to a valid data directory. The key cases show two separate limits:
// 4,096 letters are accepted and 4,097 fail as an identity, while 4,096 blanks pass the identity
// check and are refused as an archive path instead.
TEST_F(FileInventoryTest, EachFailureOfTheWalk) {
  const struct {
    std::string_view name;
    std::function<void(FileInventoryTest& t)> setup;
    std::string_view code, message;  // empty: the walk succeeds
  } cases[] = {
      {"blob files A and a",
       [](FileInventoryTest& t) {
         // Two files only where names are case-sensitive; elsewhere the second write would replace
         // the first and nothing would collide.
         t.add_blob_file("A", "1");
         t.add_blob_file("a", "2");
       },
       "backup/incomplete", "case-colliding target managed paths"},
      {"Readme.txt and readme.txt in a tree",
       [](FileInventoryTest& t) {
         write_plugin(t.data_ / "plugins/notes", "notes", {{"Readme.txt", "1"}, {"readme.txt", "2"}});
       },
       "backup/incomplete", "case-colliding target managed paths"},
      {"a 31-byte secret.key", [](FileInventoryTest& t) { write_text_file(t.data_ / "secret.key", std::string(31, 'k')); },
       "backup/changed", "backup source size differs from registry"},
      {"a directory named secret.key", [](FileInventoryTest& t) { fs::create_directories(t.data_ / "secret.key"); },
       "backup/incomplete", "backup source is not a regular file"},
      {"a key of 4,096 letters", [](FileInventoryTest& t) { t.add_row({std::string(4096, 'k'), std::nullopt, 1, {}}); }, "",
       ""},
      {"a key of 4,097 bytes", [](FileInventoryTest& t) { t.add_row({std::string(4097, 'k'), std::nullopt, 1, {}}); },
       "backup/incomplete", "invalid or excessive target blob identities"},
      {"an empty key", [](FileInventoryTest& t) { t.add_row({"", std::nullopt, 1, {}}); }, "backup/incomplete",
       "invalid or excessive target blob identities"},
      {"a key of 4,096 blanks", [](FileInventoryTest& t) { t.add_row({std::string(4096, ' '), std::nullopt, 1, {}}); },
       "backup/invalid-archive", "invalid archive member path"},
      {"a key ending with a dot", [](FileInventoryTest& t) { t.add_row({"font:serif.", std::nullopt, 1, {}}); },
       "backup/invalid-archive", "non-portable archive member path"},
      {"a storage_uri naming another path",
       [](FileInventoryTest& t) { t.add_row({"font:a", "blobs/font%3Ab", 1, {}}); }, "backup/incomplete",
       "invalid target blob registration"},
      {"a negative byte_size", [](FileInventoryTest& t) { t.add_row({"font:a", std::nullopt, -1, {}}); },
       "backup/incomplete", "invalid target blob registration"},
      {"a link among the blobs",
       [](FileInventoryTest& t) { make_link(t.data_ / "quire-mark.db", t.data_ / "blobs/alias"); }, "backup/incomplete",
       "non-regular managed blob"},
      {"a shipped plugin missing", [](FileInventoryTest& t) { fs::remove_all(t.data_ / "bundled-plugins/jumper"); },
       "backup/incomplete", "a shipped runtime plugin is missing"},
      {"a stored secret without the key file",
       [](FileInventoryTest& t) {
         // The order counts: add_secret creates the key file, which is then removed. The sealed
         // row left behind makes its absence an error; without stored secrets the walk accepts a
         // missing key, as the first test shows.
         t.add_secret("ai-api-key", "sk-test");
         fs::remove(t.data_ / "secret.key");
       },
       "secrets/unavailable", "existing secret key: No such file or directory (os error 2)"},
      {"a stored secret the key file opens", [](FileInventoryTest& t) { t.add_secret("ai-api-key", "sk-test"); }, "", ""},
  };
  for (const auto& c : cases) {
    // Closes the database before its files are deleted; SetUp then opens a new one, so no row or
    // file of the previous case remains.
    conn_ = sql::Connection();
    fs::remove_all(data_);
    SetUp();
    c.setup(*this);
    const CommandError e = walk_error();
    if (c.code.empty()) {
      EXPECT_EQ(e, kNoError) << c.name;
    } else {
      // Both are compared, since several cases share backup/incomplete and only the message tells
      // which check refused.
      EXPECT_EQ(e.code, c.code) << c.name;
      EXPECT_EQ(e.message, c.message) << c.name;
    }
  }
}

TEST_F(FileInventoryTest, TheDataDirectoryMustBeAnOwnedDirectory) {
  const fs::path linked = dir_.path() / "linked";
  // The link leads to a valid data directory and the other arguments belong to that directory, so
  // the refusal can only come from the root being a link.
  fs::create_directory_symlink(data_, linked);
  const CommandError link = error_of([&] { walk_backup_file_inventory(conn_, linked, shipped_source(data_), [] {}); });
  EXPECT_EQ(link.code, "backup/incomplete");
  EXPECT_EQ(link.message, "backup target root is not an owned directory");
  const CommandError missing =
      error_of([&] { walk_backup_file_inventory(conn_, dir_.path() / "missing", shipped_source(data_), [] {}); });
  EXPECT_EQ(missing.code, "fs/not-found");
}

TEST_F(FileInventoryTest, WalksOverUnchangedDataAreEqualAndWriteNothing) {
  add_blob_file("bookfile%3A1", "hello");
  add_row({"bookfile:1", "blobs/bookfile%3A1", 5, sha256_hex("hello")});
  add_secret("ai-api-key", "sk-test");
  write_plugin(data_ / "plugins/notes", "notes", {{"main.js", "n()"}});
  // Serves here as a counter of file calls, and only for the first walk; no failure is set up.
  FailingFileSystem disk;
  const BackupFileInventory first = walk_backup_file_inventory(conn_, data_, shipped_source(data_), [] {}, disk);
  EXPECT_TRUE(first.files.contains("secret.key"));
  EXPECT_EQ(walk(), first);
  EXPECT_EQ(disk.calls(FileCall::Write) + disk.calls(FileCall::MakeDirectory) + disk.calls(FileCall::Rename) +
                disk.calls(FileCall::Unlink),
            0);
  // Grows main.js from 3 to 4 bytes. Without this step, an equality that ignored file contents
  // would also pass.
  append_text(data_ / "plugins/notes/main.js", ";");
  EXPECT_NE(walk(), first);
}

TEST_F(FileInventoryTest, ACancelledCheckpointEndsTheWalk) {
  // The checkpoint throws on its first call, and the error must come out with code and text
  // unchanged.
  const CommandError e = error_of([&] { walk([] { throw CommandError::backup_cancelled("Backup task cancelled"); }); });
  EXPECT_EQ(e.code, "backup/cancelled");
  EXPECT_EQ(e.message, "Backup task cancelled");
}

}  // namespace
}  // namespace qm::restore
