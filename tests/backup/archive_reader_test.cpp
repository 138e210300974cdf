// The archive reader over tar streams built entry by entry: what it accepts, each refusal with nothing
// left in the staging root, the encrypted path end to end, and a cancel during a large member.
#include <gtest/gtest.h>

#include <atomic>

#include "archive_fixtures.h"
#include "backup/tar_format.h"
#include "json/decode_error.h"
#include "support/forwarding_file_system.h"

namespace qm::backup::testing {
namespace {


// Two small members with a manifest that declares them (no database: the reader does not look inside).
struct ReaderFixture {
  TempDir root;
  BackupStaging staging{root.path() / "backup-staging-v1"};
  Bytes database = bytes_of("not a database, the reader only moves bytes");
  Bytes blob = pattern_bytes(5000, 9);

  // Reads the members' current bytes at each call, so a test that replaces blob first still gets a
  // matching size and digest. The files are listed in byte order of path.
  BackupManifest manifest() const {
    BackupManifest m;
    m.format = 2;
    m.schema_version = 53;
    m.tables = {{"books", 0}};
    m.files = {{"blobs/ab", blob.size(), hex_sha256(blob)}, {"database.sqlite", database.size(), hex_sha256(database)}};
    return m;
  }
  ArchiveEntry manifest_entry() const { return {"manifest.json", bytes_of(manifest_json(manifest()))}; }
  ArchiveEntry database_entry() const { return {"database.sqlite", database}; }
  ArchiveEntry blob_entry() const { return {"blobs/ab", blob}; }

  // The returned archive owns its stage: the stage folder stays for as long as the caller keeps
  // the object.
  UnpackedArchive read(const Bytes& tar, const Checkpoint& checkpoint = {}) {
    MemorySource source(tar, 7000);
    return read_backup_archive(source, staging, checkpoint);
  }
};

// A header block claiming `size` bytes for `path`, without its data.
Bytes header_only(std::string_view path, std::uint64_t size) {
  // With no data behind it, the header must be enough for the refusal; a reader that went for the
  // data first would meet the end of the stream instead.
  const TarBlock block = tar_member_header(path, size);
  return Bytes(block.begin(), block.end());
}

// A header of `path` with another type flag, its checksum written anew.
Bytes retyped(std::string_view path, char type) {
  TarBlock b = tar_member_header(path, 0);
  b[kTarTypeOffset] = static_cast<std::uint8_t>(type);
  // Tar defines the checksum as the sum of the header's bytes with the checksum field itself taken
  // as spaces, so the old value is blanked before the sum is taken. A stale checksum would give
  // the reader a second reason to refuse.
  std::fill(b.begin() + kTarChecksumOffset, b.begin() + kTarChecksumOffset + kTarChecksumSize, ' ');
  char sum[8];
  // Six octal digits are enough: 512 bytes of at most 255 sum to 130,560, octal 377000. The copy
  // takes the digits and the terminating zero byte; the eighth byte of the field keeps its space.
  std::snprintf(sum, sizeof sum, "%06o", static_cast<unsigned>(tar_header_sum(b)));
  std::copy(sum, sum + 7, b.begin() + kTarChecksumOffset);
  return Bytes(b.begin(), b.end());
}

// The entries without the end blocks, for more to follow.
Bytes open_tar(const std::vector<ArchiveEntry>& entries) {
  Bytes tar = tar_of(entries);
  // A tar ends with two zero blocks of 512 bytes; a reader stops there, so entries added after
  // them would not be seen.
  tar.resize(tar.size() - 1024);
  return tar;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ArchiveReader, UnpacksEveryDeclaredMemberInAnyOrderAfterTheManifest) {
  ReaderFixture f;
  for (const bool blob_first : {false, true}) {
    SCOPED_TRACE(blob_first);
    const std::vector<ArchiveEntry> entries =
        blob_first ? std::vector{f.manifest_entry(), f.blob_entry(), f.database_entry()}
                   : std::vector{f.manifest_entry(), f.database_entry(), f.blob_entry()};
    UnpackedArchive archive = f.read(tar_of(entries));
    EXPECT_EQ(archive.manifest, f.manifest());
    EXPECT_EQ(files_below(archive.stage.directory()),
              (std::vector<std::string>{".lease.sqlite", "blobs/ab", "database.sqlite", "manifest.json"}));
    EXPECT_EQ(read_file(archive.stage.directory() / "blobs/ab"), f.blob);
    EXPECT_EQ(read_file(archive.stage.directory() / "manifest.json"), f.manifest_entry().data);
  }
  // Each pass's archive is a local of the loop body, so its stage went with it at the end of the
  // pass.
  EXPECT_TRUE(stage_dirs(f.staging.root()).empty());
}

TEST(ArchiveReader, RefusesArchivesThatDifferFromTheirManifest) {
  ReaderFixture f;
  const ArchiveEntry manifest = f.manifest_entry();
  const ArchiveEntry database = f.database_entry();
  const ArchiveEntry blob = f.blob_entry();
  ArchiveEntry changed = blob;
  // One flipped bit keeps the size at 5000, so the digest is what must catch it.
  changed.data[4000] ^= 1;
  Bytes long_name_last = tar_of({manifest, database, blob});
  {
    // A long-name entry (for a path of 120 bytes) right before the end blocks.
    const std::string long_path = "blobs/" + std::string(114, 'x');
    // The last component alone has 114 letters, more than the 100-byte name field of a tar header,
    // so the writer puts a long-name entry in front: one header block and one block for the
    // 120-byte name, 1024 bytes together.
    VectorSink sink;
    TarWriter tar(sink);
    tar.begin_member(long_path, 0);
    tar.end_member();
    const Bytes with_long = sink.data;  // the long-name entry, then the member header
    const Bytes members = tar_of({manifest, database, blob});
    // The end blocks are cut off, the long-name entry goes in without the member it names, and new
    // end blocks close the tar. All declared members are there, yet the left-over name is refused
    // with the message for missing members.
    long_name_last = Bytes(members.begin(), members.end() - 1024);
    long_name_last.insert(long_name_last.end(), with_long.begin(), with_long.begin() + 1024);
    long_name_last.insert(long_name_last.end(), 1024, 0);
  }
  Bytes manifest_then_x = manifest.data;
  manifest_then_x.push_back('x');

  struct Case {
    std::string name;
    Bytes tar;
    std::string message;
  };
  // Some rows look alike but fail at different rules. A declared name must match in its exact
  // letters, so blobs/AB is undeclared. The large manifest claims 33,554,433 bytes, one more than
  // 32 MiB, and is refused from its header. A second manifest.json fails the member path check,
  // which does not accept that name. A blob one byte short, at 4999, fails on size.
  const std::vector<Case> cases = {
      {"case variant", tar_of({manifest, database, {"blobs/AB", f.blob}}), "tar member is not declared by manifest"},
      {"twice", tar_of({manifest, database, blob, blob}), "duplicate tar member"},
      {"changed byte", tar_of({manifest, database, changed}), "tar member failed digest verification"},
      {"manifest second", tar_of({database, manifest, blob}), "backup manifest must be first and bounded"},
      {"manifest too large", header_only("manifest.json", 33'554'433), "backup manifest must be first and bounded"},
      {"second manifest", tar_of({manifest, database, blob, manifest}), "unexpected archive member namespace"},
      {"member absent", tar_of({manifest, database}), "backup is missing declared members"},
      {"long name last", long_name_last, "backup is missing declared members"},
      {"trailing x", tar_of({{"manifest.json", manifest_then_x}, database, blob}), "invalid backup manifest"},
      {"size differs", tar_of({manifest, database, {"blobs/ab", Bytes(f.blob.begin(), f.blob.end() - 1)}}),
       "tar member size differs from manifest"},
      {"directory entry", concat({open_tar({manifest}), retyped("blobs", '5'), Bytes(1024, 0)}),
       "backup may contain only regular files"},
      {"symbolic link", concat({open_tar({manifest}), retyped("blobs/ab", '2'), Bytes(1024, 0)}),
       "backup may contain only regular files"},
      {"pax header", concat({open_tar({manifest}), retyped("blobs/ab", 'x'), Bytes(1024, 0)}),
       "backup may contain only regular files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { f.read(c.tar); }),
              CommandError("backup/invalid-archive", c.message));
    EXPECT_TRUE(stage_dirs(f.staging.root()).empty());
  }
}

TEST(ArchiveReader, OpensTheEncryptedArchiveAndClosesTheSource) {
  ReaderFixture f;
  const afs::path file = f.root.path() / "backup.qmbackup";
  write_file(file, age_encrypt(tar_of({f.manifest_entry(), f.blob_entry(), f.database_entry()}), kPassphrase, 18,
                               fake_scrypt));
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // The number is kept because fd gives up its descriptor in the move; fcntl on a closed number
  // fails with -1.
  const int raw = fd.get();
  UnpackedArchive archive = open_backup_archive(std::move(fd), Passphrase(std::string(kPassphrase)), f.staging, {}, fake_scrypt);
  EXPECT_EQ(read_file(archive.stage.directory() / "database.sqlite"), f.database);
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by the reader

  UniqueFd again(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const CommandError wrong =
      error_of([&] { open_backup_archive(std::move(again), Passphrase("another passphrase"), f.staging, {}, fake_scrypt); });
  EXPECT_EQ(wrong.code, "backup/unlock-failed");
  EXPECT_EQ(stage_dirs(f.staging.root()).size(), 1u);  // only the archive still held above
}

// Counts what the reader has taken from the stream.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(ByteSource& inner) : inner_(inner) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t n = inner_.read(out);
    consumed += n;
    return n;
  }
  std::uint64_t consumed = 0;

 private:
  ByteSource& inner_;
};

TEST(ArchiveReader, CancelDuringALargeMemberStopsWithinOneMebibyteAndLeavesNoStage) {
  ReaderFixture f;
  // Replaced before the entries are built, so that the manifest declares the new size and digest.
  // At 12 MiB, the 4 MiB mark falls well inside this member.
  f.blob = pattern_bytes(12 * 1024 * 1024, 5);
  const Bytes tar = tar_of({f.manifest_entry(), f.database_entry(), f.blob_entry()});
  MemorySource memory(tar);
  CountingSource counted(memory);
  std::atomic<bool> cancelled{false};
  std::uint64_t consumed_at_cancel = 0;
  // Cancels in two steps: the first call past 4 MiB notes how much was consumed and returns, the
  // next one throws. What the reader takes between the two calls is what the bound below measures,
  // at most one kArchiveReadBuffer.
  const Checkpoint checkpoint = [&] {
    if (cancelled) throw backup_task_cancelled();
    if (counted.consumed > 4 * 1024 * 1024) {
      cancelled = true;
      consumed_at_cancel = counted.consumed;
    }
  };
  EXPECT_EQ(error_of([&] { read_backup_archive(counted, f.staging, checkpoint); }), backup_task_cancelled());
  EXPECT_LE(counted.consumed, consumed_at_cancel + kArchiveReadBuffer);
  EXPECT_TRUE(stage_dirs(f.staging.root()).empty());
}

// The names the reader creates inside the stage (files and folders made through a folder of it); the
// stage folder and its lease are made by absolute path and are not counted.
class CreatedNames final : public testing_support::ForwardingFileSystem {
 public:
  std::error_code open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) override {
    // Noted before the call, so a creation that fails is counted too. Opens without O_CREAT make
    // no name and are left out.
    if (dir != AT_FDCWD && (flags & O_CREAT) != 0) names.emplace_back(name);
    return target().open(dir, name, flags, mode, out);
  }
  std::error_code make_directory(int dir, const char* name, mode_t mode) override {
    if (dir != AT_FDCWD) names.emplace_back(name);
    return target().make_directory(dir, name, mode);
  }
  std::vector<std::string> names;
};

// A path component longer than a file name may be (the whole path well within its bound), as a member
// the manifest declares or as a long name the manifest does not know: the member path check refuses it
// before the stage holds a file, the manifest's own file included.
TEST(ArchiveReader, AComponentLongerThanAFileNameIsRefusedBeforeTheStageHoldsAFile) {
  // 262 bytes in all, far below the 8192 a path may have; the component is one byte over 255.
  const std::string long_member = "blobs/" + std::string(256, 'x');
  const Bytes bytes = bytes_of("long");
  struct Case {
    std::string name;
    bool declared;
  };
  for (const Case& c : {Case{"declared by the manifest", true}, Case{"only in the tar stream", false}}) {
    SCOPED_TRACE(c.name);
    ReaderFixture f;
    CreatedNames disk;
    const BackupStaging staging(f.root.path() / "watched-staging", disk);
    BackupManifest manifest = f.manifest();
    if (c.declared) manifest.files.push_back({long_member, bytes.size(), hex_sha256(bytes)});
    const ArchiveEntry manifest_entry{"manifest.json", bytes_of(manifest_json(manifest))};
    // Undeclared, the long member comes last, so the reader has stored the others by the time it
    // meets it.
    const std::vector<ArchiveEntry> entries =
        c.declared ? std::vector<ArchiveEntry>{manifest_entry, {long_member, bytes}, f.database_entry(), f.blob_entry()}
                   : std::vector<ArchiveEntry>{manifest_entry, f.database_entry(), f.blob_entry(), {long_member, bytes}};
    const Bytes tar = tar_of(entries);
    MemorySource source(tar, 7000);
    EXPECT_EQ(error_of([&] { read_backup_archive(source, staging, {}); }),
              CommandError("backup/invalid-archive", "non-portable archive member path"));
    // A declared long name fails the manifest check, before manifest.json is written. Undeclared,
    // it fails when the reader comes to it: the names made by then stand in order, with "ab" bare
    // because it is created through the descriptor of the blobs folder.
    const std::vector<std::string> expected =
        c.declared ? std::vector<std::string>{} : std::vector<std::string>{"manifest.json", "database.sqlite", "blobs", "ab"};
    EXPECT_EQ(disk.names, expected);
    EXPECT_TRUE(stage_dirs(staging.root()).empty());
  }
}

TEST(ArchiveReader, ManifestDecodingRefusesWhatTheRecordDoesNotDeclare) {
  // Of a repeated key the last value wins, so "a" is 5, and a final newline is allowed. The digest
  // "x" passes here: the decoder looks at shape, and check_archive_manifest at the values.
  EXPECT_EQ(decode_backup_manifest_json(R"({"format":2,"schemaVersion":53,"tables":{"a":3,"a":5},"files":[["p",1,"x"]],"excluded":[]})" "\n")
                .tables,
            (std::map<std::string, std::uint64_t>{{"a", 5}}));
  for (const std::string_view text : {R"({"format":2,"schemaVersion":53,"tables":{},"files":[]})",
                                      R"({"format":2,"schemaVersion":53,"tables":{},"files":[],"excluded":[],"version":1})",
                                      R"({"format":2.0,"schemaVersion":53,"tables":{},"files":[],"excluded":[]})",
                                      R"({"format":2,"schemaVersion":53,"tables":{},"files":[],"excluded":[]} x)"}) {
    SCOPED_TRACE(text);
    // The decoder throws its own error type; through the reader the same kind of failure arrives
    // as "invalid backup manifest".
    EXPECT_THROW(decode_backup_manifest_json(text), json::DecodeError);
  }
}

}  // namespace
}  // namespace qm::backup::testing
