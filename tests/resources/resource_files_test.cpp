// The resource table on its own: the three states of a resource and what each allows, the limits
// counted after the expiry sweep, snapshots of registered sources, handovers that outlive their entry,
// the context binding through a scripted proof over a real database, exports that replace their
// destination or leave it alone, and a failing write (a real file-size limit) that drops its resource.
// Each temporary file is checked the way the system sees it: as an open descriptor in the test's folder.
#include "resources/resource_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "support/failing_file_system.h"
#include "core/files.h"
#include "core/uuid.h"
#include "resources/resource_test_support.h"
#include "db/database.h"
#include "db/db.h"
#include "support/test_support.h"

namespace qm::resources {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::kGone;
using testing::kQuota;
using testing::open_files_in;
using testing_support::error_of;

// The lifetime of a resource, counted from its registration. An age of exactly this much already
// counts as expired.
constexpr auto kHour = std::chrono::seconds(3600);

class ResourceFilesTest : public ::testing::Test {
 protected:
  // The table is constructed before this runs and gets just the path; the folder has to exist by
  // the first registration, which creates a file in it.
  void SetUp() override { std::filesystem::create_directories(temp_dir()); }

  std::filesystem::path temp_dir() const { return dir_.path() / "tmp"; }
  std::filesystem::path path(std::string_view name) const { return dir_.path() / name; }

  std::string create() { return register_resource_file(table, t0, std::nullopt).id; }
  // A sealed resource holding `text`.
  std::string sealed(std::string_view text) {
    // The order is fixed: a chunk is accepted while the resource is writable, and committing ends
    // that state. The single append also limits the text to one chunk.
    const std::string id = create();
    append_resource_chunk(table, t0, id, 0, bytes_of(text));
    commit_resource(table, t0, id);
    return id;
  }
  UniqueFd open_file(std::string_view name, std::string_view content) {
    // The stream closes at the end of the statement, so the content is complete before the
    // descriptor is opened.
    std::ofstream(path(name), std::ios::binary) << content;
    return UniqueFd(::open(path(name).c_str(), O_RDONLY | O_CLOEXEC));
  }
  Bytes read(std::string_view id, std::uint64_t offset, std::uint64_t length) {
    // Reads at the fixed instant t0 and without a context proof; tests about expiry call the table
    // function with their own time.
    return read_resource_range(table, t0, id, offset, length);
  }
  CommandError failure(const std::function<void()>& f) { return error_of(f); }

  testing_support::TempDir dir_;
  // Initialised from temp_dir(), which reads dir_, so dir_ must stay declared above it.
  ResourceTable table{temp_dir()};
  const Instant t0 = Instant{} + std::chrono::hours(10);
};

// Many refusals share this code, so the message is what shows which rule answered.
CommandError invalid_target(std::string_view message) { return CommandError("ui/invalid-target", std::string(message)); }

TEST_F(ResourceFilesTest, WritableThenSealedAndWhatEachAllows) {
  const ResourceHandle handle = register_resource_file(table, t0, std::nullopt);
  EXPECT_EQ(handle.size, 0u);
  EXPECT_EQ(handle.id.size(), 36u);
  // Parsing the id and formatting it again must give the same text, which pins the canonical
  // spelling.
  EXPECT_EQ(format_uuid(parse_uuid(handle.id).value()), handle.id);
  // In the 8-4-4-4-12 layout the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
  // digit is the UUID version.
  EXPECT_EQ(handle.id[14], '4');
  const std::string& id = handle.id;

  // An append returns the new size, which is the offset the next one must name.
  EXPECT_EQ(append_resource_chunk(table, t0, id, 0, bytes_of("hello ")), 6u);
  // The resource now has 6 bytes, so a chunk sent again for offset 0 is refused instead of being
  // written twice.
  EXPECT_EQ(failure([&] { append_resource_chunk(table, t0, id, 0, bytes_of("hello ")); }),
            invalid_target("Resource is sealed or append offset changed"));
  EXPECT_EQ(append_resource_chunk(table, t0, id, 6, {}), 6u) << "an empty chunk at the size";
  EXPECT_EQ(append_resource_chunk(table, t0, id, 6, bytes_of("world")), 11u);
  EXPECT_EQ(failure([&] { read(id, 0, 1); }), invalid_target("Resource is not sealed or range is invalid"));
  EXPECT_EQ(failure([&] { export_resource_file(table, t0, id, path("out"), path("data")); }),
            invalid_target("Seal the resource before exporting"));
  EXPECT_EQ(failure([&] { consume_sealed_resource(table, t0, id); }), invalid_target("Seal the resource before importing"));

  commit_resource(table, t0, id);
  commit_resource(table, t0, id);  // committing again only flushes again
  // The offset equals the size, so it is the seal that refuses.
  EXPECT_EQ(failure([&] { append_resource_chunk(table, t0, id, 11, bytes_of("!")); }),
            invalid_target("Resource is sealed or append offset changed"));
  EXPECT_EQ(read(id, 0, 11), bytes_of("hello world"));
  // From offset 6 of 11 bytes, 5 are left and returned. The start may equal the size, which gives
  // an empty result, but must not lie beyond it.
  EXPECT_EQ(read(id, 6, 100), bytes_of("world")) << "a length past the end is cut there";
  EXPECT_EQ(read(id, 11, 5), Bytes{}) << "offset = size";
  EXPECT_EQ(failure([&] { read(id, 12, 1); }), invalid_target("Resource is not sealed or range is invalid"));
  EXPECT_EQ(failure([&] { read(id, 0, kMaxReadBytes + 1); }), invalid_target("Resource read exceeds 1 MiB"));
  // The longest length allowed, even though the resource is far shorter: the limit applies to the
  // length asked for, not to the bytes found.
  EXPECT_EQ(read(id, 0, kMaxReadBytes), bytes_of("hello world"));
  EXPECT_EQ(failure([&] { read("unknown", 0, kMaxReadBytes + 1); }), invalid_target("Resource read exceeds 1 MiB"))
      << "the length is checked before the id";

  const Bytes too_big(kMaxChunkBytes + 1, 'x');
  const std::string other = create();
  EXPECT_EQ(failure([&] { append_resource_chunk(table, t0, other, 0, too_big); }),
            invalid_target("Resource chunk exceeds 1 MiB"));
  // For an id the table does not hold, each of these operations gives the same answer, whatever
  // its other arguments are.
  for (const auto& op : std::vector<std::function<void()>>{
           [&] { append_resource_chunk(table, t0, "unknown", 0, {}); }, [&] { commit_resource(table, t0, "unknown"); },
           [&] { read("unknown", 0, 1); }, [&] { consume_sealed_resource(table, t0, "unknown"); },
           [&] { export_resource_file(table, t0, "unknown", path("out"), path("data")); }})
    EXPECT_EQ(failure(op), kGone);

  // Releasing is repeatable and ignores unknown ids, so a caller may do it without asking first
  // whether the resource is still there.
  release_resource(table, id);
  release_resource(table, id);
  release_resource(table, "never-made");
  EXPECT_EQ(failure([&] { read(id, 0, 1); }), kGone);
}

TEST_F(ResourceFilesTest, SixtyFourLiveResourcesAtMost) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxLiveResources; ++i) ids.push_back(create());
  // The limit holds for both ways of registering, an empty writable resource and a copy of a
  // source.
  EXPECT_EQ(failure([&] { create(); }), kQuota);
  EXPECT_EQ(failure([&] { register_resource_file(table, t0, open_file("a", "a")); }), kQuota);
  // Each live resource holds one open file in the temporary folder, so the descriptor count equals
  // the limit.
  EXPECT_EQ(open_files_in(temp_dir()), kMaxLiveResources) << "a refused registration leaves no file";
  release_resource(table, ids.front());
  EXPECT_NO_THROW(create());
}

TEST_F(ResourceFilesTest, ExpiryAnHourAfterRegistrationWhateverTheUse) {
  const std::string id = sealed("content");
  const std::string later = register_resource_file(table, t0 + std::chrono::minutes(30), std::nullopt).id;
  EXPECT_EQ(open_files_in(temp_dir()), 2u);
  // At 3599 s the content can still be read, and this use does not extend its life: one second
  // later the resource is gone.
  EXPECT_EQ(read_resource_range(table, t0 + kHour - std::chrono::seconds(1), id, 0, 7), bytes_of("content"));
  EXPECT_EQ(failure([&] { read_resource_range(table, t0 + kHour, id, 0, 7); }), kGone);
  // The read at the full hour swept the table as well. The second resource was 30 minutes old then
  // and kept its file.
  EXPECT_EQ(open_files_in(temp_dir()), 1u) << "the sweep closed the expired file";
  EXPECT_EQ(table.entries.count(later), 1u);
  // Registered at 30 minutes, the second resource is exactly an hour old at 90 and goes in this
  // sweep.
  expire_resources(table, t0 + std::chrono::minutes(90));
  EXPECT_TRUE(table.entries.empty());
  EXPECT_EQ(open_files_in(temp_dir()), 0u);
}

TEST_F(ResourceFilesTest, ExpiredEntriesDoNotCountAgainstTheLimits) {
  for (std::size_t i = 0; i < kMaxLiveResources; ++i) create();
  // The 64 entries from t0 reach their age limit at this instant. The registration sweeps before
  // it counts, so it succeeds and leaves its own entry as the only one.
  EXPECT_NO_THROW(register_resource_file(table, t0 + kHour, std::nullopt));
  EXPECT_EQ(table.entries.size(), 1u);
}

TEST_F(ResourceFilesTest, RegisteredSourceIsASnapshotAndIsClosed) {
  UniqueFd source = open_file("book.epub", "first content");
  // The number is noted before ownership moves on, so that the system can be asked about it later;
  // fcntl fails on a number that is no longer open.
  const int source_fd = source.get();
  const ResourceHandle handle = register_resource_file(table, t0, std::move(source));
  EXPECT_EQ(handle.size, 13u);
  EXPECT_EQ(::fcntl(source_fd, F_GETFD), -1) << "the source is closed";
  // The file is rewritten in place, so a resource that merely kept the source open would now read
  // the new text. The 13 bytes copied at registration do not change.
  std::ofstream(path("book.epub"), std::ios::binary | std::ios::trunc) << "changed";
  EXPECT_EQ(read(handle.id, 0, 100), bytes_of("first content"));
  // Offset 13 is the right one for an append, which leaves the seal as the reason for the refusal.
  EXPECT_EQ(failure([&] { append_resource_chunk(table, t0, handle.id, 13, bytes_of("x")); }),
            invalid_target("Resource is sealed or append offset changed"))
      << "a registered copy is sealed";
  EXPECT_EQ(register_resource_file(table, t0, open_file("empty", "")).size, 0u);
}

TEST_F(ResourceFilesTest, SourcesThatAreNotRegularFilesAreRefused) {
  std::filesystem::create_directories(path("folder"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Without O_NONBLOCK, opening a fifo for reading would wait for a writer, and the test would
  // hang.
  for (const auto& [name, flags] : {std::pair{"folder", O_RDONLY | O_DIRECTORY}, std::pair{"fifo", O_RDONLY | O_NONBLOCK}}) {
    UniqueFd source(::open(path(name).c_str(), flags | O_CLOEXEC));
    ASSERT_GE(source.get(), 0) << name;
    const int fd = source.get();
    EXPECT_EQ(failure([&] { register_resource_file(table, t0, std::move(source)); }),
              invalid_target("Resource must be a regular file"))
        << name;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << name << " is closed on the failure path";
  }
  EXPECT_TRUE(table.entries.empty());
  EXPECT_EQ(open_files_in(temp_dir()), 0u);
}

TEST_F(ResourceFilesTest, ASourceOverOneGibibyteIsRefusedBeforeAnyCopy) {
  {
    // Creates the empty file, since resize_file needs an existing one.
    std::ofstream(path("huge"), std::ios::binary);
    std::filesystem::resize_file(path("huge"), kMaxResourceBytes + 1);  // sparse: nothing is written
  }
  UniqueFd source(::open(path("huge").c_str(), O_RDONLY | O_CLOEXEC));
  // The size is one byte over the limit for a single resource, and the refusal leaves no temporary
  // file.
  EXPECT_EQ(failure([&] { register_resource_file(table, t0, std::move(source)); }), kQuota);
  EXPECT_EQ(open_files_in(temp_dir()), 0u);
}

// The total counts the recorded sizes of the live entries; an entry that records 2 GiB less five bytes
// stands in for resources the test does not have to write.
TEST_F(ResourceFilesTest, TwoGibibytesInAllReachedExactly) {
  // The entry is built by hand but owns a real anonymous file, so it counts among the open
  // descriptors below.
  ResourceEntry large;
  large.created_at = t0;
  large.file = create_anonymous_file(temp_dir());
  large.size = kMaxTotalResourceBytes - 5;
  large.sealed = true;
  table.entries.emplace("large", std::move(large));

  // Registered while there is still room; it adds nothing to the total until a chunk is appended.
  const std::string empty = create();
  // The large entry records the maximum less 5, so five more bytes reach the total exactly and one
  // further byte from either path is over it.
  EXPECT_EQ(register_resource_file(table, t0, open_file("five", "12345")).size, 5u) << "the total reaches 2 GiB";
  EXPECT_EQ(failure([&] { append_resource_chunk(table, t0, empty, 0, bytes_of("x")); }), kQuota);
  EXPECT_EQ(failure([&] { register_resource_file(table, t0, open_file("one", "1")); }), kQuota);
  EXPECT_EQ(register_resource_file(table, t0, open_file("none", "")).size, 0u) << "an empty copy still fits";
  // The four are the large entry, the empty resource, the copy of five bytes and the empty copy.
  EXPECT_EQ(open_files_in(temp_dir()), 4u) << "the refused copy left no file";
  release_resource(table, "large");
  // The same append at the same offset now succeeds: a refusal for lack of room keeps the resource
  // and its size, unlike a write that fails.
  EXPECT_EQ(append_resource_chunk(table, t0, empty, 0, bytes_of("x")), 1u);
}

TEST_F(ResourceFilesTest, HandedOverDescriptorOutlivesItsEntry) {
  const std::string id = sealed("shared bytes");
  // The handover gives the caller a descriptor of its own, while the entry keeps its file.
  UniqueFd first = consume_sealed_resource(table, t0, id);
  EXPECT_EQ(testing::read_rest(first.get()), bytes_of("shared bytes"));
  UniqueFd second = consume_sealed_resource(table, t0, id);  // the entry stays and can be handed over again
  // Reading through the first descriptor had moved the position to the end. The second handover
  // sets it back to 0 for both, so a reader still using an earlier one would be moved as well.
  EXPECT_EQ(::lseek(first.get(), 0, SEEK_CUR), 0) << "both share one position, set back to 0";
  first = UniqueFd();
  // The position is still 0 here, yet the read starts at offset 7: the table passes its offset
  // with each read.
  EXPECT_EQ(read(id, 7, 5), bytes_of("bytes")) << "table reads do not depend on the shared position";

  // This closes the table's descriptor. The second handed-over one is then the only one open and
  // keeps the content readable.
  release_resource(table, id);
  EXPECT_EQ(open_files_in(temp_dir()), 1u);
  EXPECT_EQ(testing::read_rest(second.get()), bytes_of("shared bytes"));
  second = UniqueFd();
  EXPECT_EQ(open_files_in(temp_dir()), 0u) << "the file goes with its last descriptor";
}

TEST_F(ResourceFilesTest, ExportReplacesTheDestinationAndLeavesNoTemporaryFile) {
  const std::string id = sealed("exported bytes");
  const std::filesystem::path out_dir = path("out");
  std::filesystem::create_directories(out_dir);
  // 26 bytes of old content against 14 new ones: writing over the file without cutting it would
  // leave a tail.
  std::ofstream(out_dir / "book.epub") << "old content that is longer";
  export_resource_file(table, t0, id, out_dir / "book.epub", path("data"));
  EXPECT_EQ(read_file(out_dir / "book.epub"), "exported bytes");
  export_resource_file(table, t0, id, out_dir / "new.epub", path("data"));
  EXPECT_EQ(read_file(out_dir / "new.epub"), "exported bytes");
  std::vector<std::string> names;
  // Lists the whole folder, so a temporary file left beside the destination would show up under
  // whatever name it has.
  for (const auto& e : std::filesystem::directory_iterator(out_dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"book.epub", "new.epub"}));
}

TEST_F(ResourceFilesTest, ExportFailuresTouchNothing) {
  const std::string id = sealed("bytes");
  const std::filesystem::path out_dir = path("out");
  std::filesystem::create_directories(out_dir / "a-folder");
  // The file inside shows that an export onto a folder neither empties nor replaces it.
  std::ofstream(out_dir / "a-folder" / "inside") << "kept";
  struct Case {
    std::string destination;
    CommandError expected;
  };
  // An empty path and the root have no parent folder to export into, a missing parent is reported
  // rather than created, and an existing folder is not replaced by a file.
  const std::vector<Case> cases = {
      {"", invalid_target("Export destination has no parent")},
      {"/", invalid_target("Export destination has no parent")},
      {(path("missing") / "x.epub").string(), CommandError("fs/not-found", "No such file or directory (os error 2)")},
      {(out_dir / "a-folder").string(), CommandError("internal", "Is a directory (os error 21)")},
  };
  for (const Case& c : cases) EXPECT_EQ(failure([&] { export_resource_file(table, t0, id, c.destination, path("data")); }), c.expected) << c.destination;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(out_dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a-folder"})) << "no temporary file is left";
  EXPECT_EQ(read_file(out_dir / "a-folder" / "inside"), "kept");
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(ResourceFilesTest, AnExportFailedAtAnyFileCallLeavesTheOldDestinationAndNoTemporaryFile) {
  const std::filesystem::path out_dir = path("out");
  std::filesystem::create_directories(out_dir);
  const auto names_in_out = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out_dir)) names.push_back(e.path().filename().string());
    return names;
  };
  // The first block measures how many file calls an export makes, and the loop then fails each one
  // in turn with a fresh table.
  int calls = 0;
  {
    FailingFileSystem counting;
    ResourceTable counted{temp_dir(), counting};
    const std::string id = register_resource_file(counted, t0, std::nullopt).id;
    append_resource_chunk(counted, t0, id, 0, bytes_of("new bytes"));
    commit_resource(counted, t0, id);
    // Registering, appending and committing go through the same file system, so their calls are
    // subtracted to leave those of the export.
    const int before = counting.total_calls();
    export_resource_file(counted, t0, id, out_dir / "book.epub", path("data"));
    calls = counting.total_calls() - before;
    // An exact number: an export that gains or loses a file call needs this line changed.
    EXPECT_EQ(calls, 5) << "the folder, the temporary file, the copy, its flush and the rename";
  }
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    // Reset in each round, because the retry at the end of the previous one left the new content
    // there.
    std::ofstream(out_dir / "book.epub", std::ios::trunc) << "old content";
    FailingFileSystem fs;
    ResourceTable failing{temp_dir(), fs};
    const std::string id = register_resource_file(failing, t0, std::nullopt).id;
    append_resource_chunk(failing, t0, id, 0, bytes_of("new bytes"));
    commit_resource(failing, t0, id);
    // Set after the commit, so that n counts the calls of the export and not those that prepared
    // the resource.
    fs.fail_nth(ENOSPC, n);
    EXPECT_EQ(failure([&] { export_resource_file(failing, t0, id, out_dir / "book.epub", path("data")); }),
              CommandError("fs/no-space", "No space left on device (os error 28)"));
    EXPECT_EQ(read_file(out_dir / "book.epub"), "old content");
    EXPECT_EQ(names_in_out(), std::vector<std::string>{"book.epub"}) << "no temporary file is left";
    // The failed export leaves the resource sealed and whole, so the same id can be exported again
    // once the file system works.
    fs.heal();
    export_resource_file(failing, t0, id, out_dir / "book.epub", path("data"));
    EXPECT_EQ(read_file(out_dir / "book.epub"), "new bytes");
    EXPECT_EQ(names_in_out(), std::vector<std::string>{"book.epub"});
  }
}

TEST_F(ResourceFilesTest, FlushesAndReadsGoThroughTheSeam) {
  FailingFileSystem fs;
  ResourceTable seamed{temp_dir(), fs};
  const std::string id = register_resource_file(seamed, t0, std::nullopt).id;
  append_resource_chunk(seamed, t0, id, 0, bytes_of("abc"));
  fs.fail(FileCall::Fsync, EIO);
  // The failure applies to one call: the second commit below goes through without healing the file
  // system.
  EXPECT_EQ(failure([&] { commit_resource(seamed, t0, id); }), CommandError("internal", "Input/output error (os error 5)"));
  EXPECT_EQ(failure([&] { read_resource_range(seamed, t0, id, 0, 3); }),
            invalid_target("Resource is not sealed or range is invalid"))
      << "a failed flush does not seal";
  commit_resource(seamed, t0, id);
  fs.fail(FileCall::Read, EIO);
  EXPECT_EQ(failure([&] { read_resource_range(seamed, t0, id, 0, 3); }),
            CommandError("internal", "Input/output error (os error 5)"));
  EXPECT_EQ(read_resource_range(seamed, t0, id, 0, 3), bytes_of("abc"));
  // One failed and one successful flush. Three reads were asked for, but the one before the seal
  // was refused without reaching the file system, which leaves two.
  EXPECT_EQ(fs.calls(FileCall::Fsync), 2);
  EXPECT_EQ(fs.calls(FileCall::Read), 2);
}

TEST_F(ResourceFilesTest, ExportIntoTheDataDirectoryIsRefusedThroughAnyLink) {
  const std::string id = sealed("bytes");
  const std::filesystem::path data = path("data");
  std::filesystem::create_directories(data / "blobs");
  std::ofstream(data / "quire-mark.db") << "database";
  // The link lies outside the data directory and leads into it, so comparing the destination as
  // written would miss it.
  std::filesystem::create_directory_symlink(data / "blobs", path("innocent"));
  const CommandError refused = invalid_target("Resource path lies inside the application data directory");
  // The database file itself, a folder below, the way through the link, and a path that leaves the
  // directory and comes back through "..". The check has to resolve the path before comparing it.
  for (const std::filesystem::path& destination :
       {data / "quire-mark.db", data / "blobs" / "x", path("innocent") / "x", path("data") / ".." / "data" / "secret.key"})
    EXPECT_EQ(failure([&] { export_resource_file(table, t0, id, destination, data); }), refused) << destination;
  EXPECT_EQ(read_file(data / "quire-mark.db"), "database");
  EXPECT_TRUE(std::filesystem::is_empty(data / "blobs"));
  // "data-2" begins with the text "data", so the comparison must go by whole path components and
  // not by a string prefix.
  std::filesystem::create_directories(path("data-2"));
  EXPECT_NO_THROW(export_resource_file(table, t0, id, path("data-2") / "x", data)) << "a sibling with a longer name";
}

// A file-size limit makes the chunk write fail for real (EFBIG): the resource is dropped, not left half
// written.
TEST_F(ResourceFilesTest, AFailedChunkWriteDropsTheResource) {
  const std::string id = create();
  const Bytes chunk(kMaxChunkBytes, 'z');
  // Written before the limit is set, so the resource already holds one full chunk when the failure
  // comes.
  EXPECT_EQ(append_resource_chunk(table, t0, id, 0, chunk), kMaxChunkBytes);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default a write beyond the limit ends the process with this signal. Ignored, the write
  // returns EFBIG instead, which is the error under test.
  const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  // One and a half chunks: the second chunk starts below the limit and crosses it, so part of it
  // may already be written when the call fails.
  limited.rlim_cur = kMaxChunkBytes + kMaxChunkBytes / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The error is kept and checked later, because the limit and the handler hold for the whole
  // process and must be restored before anything else writes a file.
  const CommandError error = failure([&] { append_resource_chunk(table, t0, id, kMaxChunkBytes, chunk); });
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(error.code, "internal");
  EXPECT_EQ(error.message, "File too large (os error 27)");
  // After a failed write the file may hold bytes that the recorded size does not count, so the
  // entry is dropped and its file closed; the caller has to begin with a new resource.
  EXPECT_EQ(failure([&] { commit_resource(table, t0, id); }), kGone);
  EXPECT_EQ(open_files_in(temp_dir()), 0u);
}

class ContextResourceTest : public ResourceFilesTest {
 protected:
  void SetUp() override {
    // The base part makes the temporary folder that the resources need; an override does not run
    // it by itself.
    ResourceFilesTest::SetUp();
    auto opened = db::open_database(path("data"));
    db = std::make_unique<db::Db>(std::move(opened.connection));
  }
  void bind(std::string_view id, std::string_view revision) {
    // The binding borrows the database connection for the length of the call. It opens its own
    // transaction and ends it on failure as well, which the tests check through in_transaction().
    db->with([&](sql::Connection& conn) { commit_context_resource(conn, proof, table, t0, id, revision); });
  }
  std::string writable(std::string_view text) {
    const std::string id = create();
    append_resource_chunk(table, t0, id, 0, bytes_of(text));
    return id;
  }
  bool in_transaction() { return db->with([](sql::Connection& conn) { return conn.in_transaction(); }); }

  testing::ScriptedContextProof script;
  // Made from script, so script must be declared first. The proof stays tied to it: assigning a
  // new value to *script.current later changes what counts as current.
  const ContextProof proof = script.proof();
  std::unique_ptr<db::Db> db;
};

TEST_F(ContextResourceTest, BindingIsCheckedAndFailuresLeaveTheResourceWritable) {
  // A copy of the text, taken while it is the current revision.
  const std::string current = *script.current;
  const CommandError conflict("memory/conflict", "Context source proof is no longer current");
  const CommandError invalid("memory/invalid-input", "Invalid context bundle");

  const std::string stale = writable("{\"items\":[]}");
  // The content is valid and just the revision is wrong, so the conflict comes from the proof.
  EXPECT_EQ(failure([&] { bind(stale, "cbsource1:ffffffffffffffffffffffffffffffff:9"); }), conflict);
  // {"items":[]} is 12 bytes, so an append at 12 that gives 13 shows that the resource was neither
  // sealed nor changed.
  EXPECT_EQ(append_resource_chunk(table, t0, stale, 12, bytes_of(" ")), 13u) << "still writable";
  EXPECT_FALSE(in_transaction());

  const std::string trailing = writable("{\"items\":[]} and more");
  // The revision is right this time, but text follows the JSON value. The empty append at 21 = 12
  // + 9 then shows the size unchanged and the resource still writable.
  EXPECT_EQ(failure([&] { bind(trailing, current); }), invalid);
  EXPECT_EQ(append_resource_chunk(table, t0, trailing, 21, bytes_of("")), 21u);
  EXPECT_FALSE(in_transaction());

  const std::string large = create();
  const Bytes chunk(kMaxChunkBytes, ' ');
  append_resource_chunk(table, t0, large, 0, chunk);
  append_resource_chunk(table, t0, large, kMaxChunkBytes, chunk);
  // A chunk holds at most 1 MiB, so going one byte past 2 MiB takes a third append.
  append_resource_chunk(table, t0, large, 2 * kMaxChunkBytes, bytes_of("x"));  // 2,097,153 bytes
  EXPECT_EQ(failure([&] { bind(large, current); }), invalid_target("Context resource is too large"));
  const std::string exact = create();
  // 2 + 1,048,576 + 1,048,574 = 2,097,152 bytes, the largest size that can be bound. White space
  // after the value is accepted, unlike the words in the earlier case.
  append_resource_chunk(table, t0, exact, 0, bytes_of("{}"));
  append_resource_chunk(table, t0, exact, 2, Bytes(kMaxChunkBytes, ' '));
  append_resource_chunk(table, t0, exact, 2 + kMaxChunkBytes, Bytes(kMaxChunkBytes - 2, '\n'));
  EXPECT_NO_THROW(bind(exact, current)) << "2 MiB exactly, white space after the value";

  // A seal is final for binding, whether it came from an earlier binding or, as with the next
  // resource, from a plain commit.
  EXPECT_EQ(failure([&] { bind(exact, current); }), invalid_target("Cannot rebind a sealed context resource"));
  const std::string plain = sealed("{}");
  EXPECT_EQ(failure([&] { bind(plain, current); }), invalid_target("Cannot rebind a sealed context resource"));
  EXPECT_EQ(failure([&] { bind("unknown", current); }), kGone);
  // The script notes at each check whether a transaction was open, so the proof and what depends
  // on it see one state of the database.
  for (const bool in_tx : *script.checked_in_transaction) EXPECT_TRUE(in_tx);
}

TEST_F(ContextResourceTest, ReadsAndExportsProveTheRevisionEachTime) {
  const std::string id = writable("{\"kind\":\"bundle\"}");
  bind(id, *script.current);
  // 17 is the size of the bound text, so the offset is right and the seal refuses: binding seals
  // as a commit does.
  EXPECT_EQ(failure([&] { append_resource_chunk(table, t0, id, 17, bytes_of(" ")); }),
            invalid_target("Resource is sealed or append offset changed"));
  EXPECT_EQ(read_resource(*db, proof, table, t0, id, 0, 100), bytes_of("{\"kind\":\"bundle\"}"));
  std::filesystem::create_directories(path("out"));
  save_resource(*db, proof, table, t0, id, path("out") / "bundle.json", path("data"));
  EXPECT_EQ(read_file(path("out") / "bundle.json"), "{\"kind\":\"bundle\"}");
  EXPECT_FALSE(in_transaction()) << "the proving transaction is rolled back";
  // A descriptor handed over could be read later without a proof, so a bound resource does not
  // take this way out.
  EXPECT_EQ(failure([&] { consume_sealed_resource(table, t0, id); }),
            invalid_target("Context resources cannot be consumed as generic native files"));
  // The resource stays bound after this: the reads below still have to prove their revision.
  commit_resource(table, t0, id);  // only flushes again

  *script.current = "cbsource1:00000000000000000000000000000000:2";
  const CommandError conflict("memory/conflict", "Context source proof is no longer current");
  // The source has moved on since the binding, so the resource is still in the table but can no
  // longer be read or saved. The refused save does not create its destination either.
  EXPECT_EQ(failure([&] { read_resource(*db, proof, table, t0, id, 0, 100); }), conflict);
  EXPECT_EQ(failure([&] { save_resource(*db, proof, table, t0, id, path("out") / "again.json", path("data")); }),
            conflict);
  EXPECT_FALSE(std::filesystem::exists(path("out") / "again.json"));
  EXPECT_FALSE(in_transaction());
  for (const bool in_tx : *script.checked_in_transaction) EXPECT_TRUE(in_tx);

  // A resource that is not bound reads without touching the database, even with `Db` poisoned.
  const std::string other = sealed("plain");
  // An exception that escapes the callback poisons the database object, so later use of it fails.
  EXPECT_THROW(db->with([](sql::Connection&) -> int { throw std::runtime_error("fault"); }), std::runtime_error);
  EXPECT_EQ(read_resource(*db, proof, table, t0, other, 0, 5), bytes_of("plain"));
  // The bound resource needs its proof and so meets the poisoned database, while the unbound one
  // above does not.
  EXPECT_EQ(failure([&] { read_resource(*db, proof, table, t0, id, 0, 5); }), db_error_poisoned());
  release_resource(table, id);
  // The entry is looked up before the database is used, so a released id gives the usual answer
  // even now.
  EXPECT_EQ(failure([&] { read_resource(*db, proof, table, t0, id, 0, 5); }), kGone);
}

}  // namespace
}  // namespace qm::resources
