// The file-system seam: the failing double fails exactly the call it was armed for and counts the
// rest, and an atomic file write through it survives the failure of each of its steps with the old
// content in place and no temporary file left. The real seam's writes put every byte in order, whether
// they are written, spliced or copied by the kernel from another file.
#include "support/failing_file_system.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "core/background_writeback.h"
#include "core/files.h"
#include "support/folder_modes.h"
#include "support/forwarding_file_system.h"
#include "support/test_support.h"

namespace qm {
namespace {

using testing_support::error_of;
using testing_support::TempDir;

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FailingFileSystem, FailsTheArmedCallOnceAndPassesTheOthers) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  FailingFileSystem fs;
  fs.fail(FileCall::Open, ENOSPC, 2);

  UniqueFd a, b, c;
  EXPECT_FALSE(fs.open(AT_FDCWD, (dir.path() / "a").c_str(), O_WRONLY | O_CREAT, 0600, a));
  EXPECT_EQ(fs.open(AT_FDCWD, (dir.path() / "b").c_str(), O_WRONLY | O_CREAT, 0600, b),
            std::error_code(ENOSPC, std::system_category()));
  EXPECT_TRUE(fs.failed());
  EXPECT_EQ(b.get(), -1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b"));  // the failed call did nothing
  EXPECT_FALSE(fs.open(AT_FDCWD, (dir.path() / "c").c_str(), O_WRONLY | O_CREAT, 0600, c));
  EXPECT_EQ(fs.calls(FileCall::Open), 3);

  const std::uint8_t bytes[] = {'h', 'i'};
  fs.fail(FileCall::Write, EIO);
  EXPECT_EQ(fs.write(a.get(), bytes), std::error_code(EIO, std::system_category()));
  EXPECT_FALSE(fs.write(a.get(), bytes));
  fs.fail(FileCall::Rename, EXDEV);
  fs.heal();
  EXPECT_FALSE(fs.rename(AT_FDCWD, (dir.path() / "a").c_str(), AT_FDCWD, (dir.path() / "d").c_str()));
  EXPECT_EQ(read_file(dir.path() / "d"), "hi");
  EXPECT_EQ(fs.calls(FileCall::Write), 2);
  EXPECT_EQ(fs.calls(FileCall::Rename), 1);
}

TEST(FailingFileSystem, FailsTheNthCallOfAnyKindAndReadsThroughTheSeam) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FailingFileSystem fs;
  const std::error_code denied(EACCES, std::system_category());

  fs.fail_nth(EACCES, 4);  // the fourth call from now, whatever its kind
  EXPECT_FALSE(fs.make_directory(root.get(), "sub", 0700));
  EXPECT_EQ(fs.make_directory(root.get(), "sub", 0700), std::error_code(EEXIST, std::system_category()));
  UniqueFd f;
  ASSERT_FALSE(fs.open(root.get(), "sub/f", O_RDWR | O_CREAT, 0600, f));
  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(fs.write(f.get(), bytes), denied);
  EXPECT_TRUE(fs.failed());
  ASSERT_FALSE(fs.write(f.get(), bytes));
  EXPECT_EQ(fs.total_calls(), 5);
  EXPECT_EQ(fs.calls(FileCall::MakeDirectory), 2);

  // Reads fill the buffer up to the end of the file; pread leaves the offset alone.
  std::uint8_t into[8] = {};
  std::size_t got = 99;
  ASSERT_FALSE(fs.pread(f.get(), 1, into, got));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(into[0], 'b');
  ASSERT_EQ(::lseek(f.get(), 0, SEEK_SET), 0);
  ASSERT_FALSE(fs.read(f.get(), into, got));
  EXPECT_EQ(got, 3u);
  fs.fail(FileCall::Read, EIO);
  EXPECT_EQ(fs.pread(f.get(), 0, into, got), std::error_code(EIO, std::system_category()));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(fs.calls(FileCall::Read), 3);

  // A folder goes only once it is empty; a failed removal leaves it.
  EXPECT_EQ(fs.remove_directory(root.get(), "sub"), std::error_code(ENOTEMPTY, std::system_category()));
  ASSERT_FALSE(fs.unlink(root.get(), "sub/f"));
  fs.fail(FileCall::RemoveDirectory, EBUSY);
  EXPECT_EQ(fs.remove_directory(root.get(), "sub"), std::error_code(EBUSY, std::system_category()));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "sub"));
  EXPECT_FALSE(fs.remove_directory(root.get(), "sub"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub"));
  EXPECT_EQ(fs.calls(FileCall::RemoveDirectory), 3);
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 4093);
  return bytes;
}

TEST(FileSystemSeam, WritesPutEveryByteInOrderWhateverTheWay) {
  // Large buffers are spliced, small ones written; a file that takes no splice (opened to append) gets
  // plain writes; write_from copies another file's bytes in the kernel.
  struct Case {
    std::string_view way;
    std::size_t size;
    int flags;
  };
  const Case cases[] = {
      {"a small buffer", 100, 0},
      {"a large buffer, spliced", (std::size_t{3} << 20) + 5, 0},
      {"a large buffer into a file opened to append", (std::size_t{3} << 20) + 5, O_APPEND},
  };
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  for (const Case& c : cases) {
    const auto path = dir.path() / "out";
    std::filesystem::remove(path);
    UniqueFd out;
    ASSERT_FALSE(posix_file_system().open(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | c.flags, 0600, out)) << c.way;
    const std::vector<std::uint8_t> bytes = pattern(c.size);
    const std::uint8_t head[] = {'>'};
    EXPECT_FALSE(posix_file_system().write(out.get(), head)) << c.way;
    EXPECT_FALSE(posix_file_system().write(out.get(), bytes)) << c.way;
    const std::string content = read_file(path);
    EXPECT_EQ(content, ">" + std::string(bytes.begin(), bytes.end())) << c.way;
  }

  const std::vector<std::uint8_t> bytes = pattern((std::size_t{9} << 20) + 1);
  const UniqueFd source(::memfd_create("seam test", MFD_CLOEXEC));
  ASSERT_FALSE(write_all(source.get(), bytes));
  const auto path = dir.path() / "copied";
  UniqueFd out;
  ASSERT_FALSE(posix_file_system().open(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT, 0600, out));
  EXPECT_FALSE(posix_file_system().write_from(out.get(), source.get(), 7, bytes.size() - 7));
  EXPECT_EQ(read_file(path), std::string(bytes.begin() + 7, bytes.end()));
  EXPECT_EQ(::lseek(source.get(), 0, SEEK_CUR), static_cast<off_t>(bytes.size())) << "the source's offset stays";
  EXPECT_EQ(posix_file_system().write_from(out.get(), source.get(), bytes.size() - 1, 2),
            std::error_code(EIO, std::system_category()))
      << "a source that ends early";
  // A descriptor not open for writing fails the spliced way as it fails a plain write.
  UniqueFd read_only;
  ASSERT_FALSE(posix_file_system().open(AT_FDCWD, path.c_str(), O_RDONLY, 0, read_only));
  EXPECT_EQ(posix_file_system().write(read_only.get(), bytes), std::error_code(EBADF, std::system_category()));

  // pwrite writes over bytes at its offset and leaves the file's offset where it was.
  const std::uint8_t over[] = {'x', 'y'};
  const off_t at = ::lseek(out.get(), 0, SEEK_CUR);
  std::string expected = read_file(path);
  expected.replace(1, 2, "xy");
  EXPECT_FALSE(posix_file_system().pwrite(out.get(), 1, over));
  EXPECT_EQ(::lseek(out.get(), 0, SEEK_CUR), at);
  EXPECT_TRUE(read_file(path) == expected);

  // The double fails and counts write_from and pwrite as writes.
  FailingFileSystem fs;
  fs.fail(FileCall::Write, ENOSPC);
  EXPECT_EQ(fs.write_from(out.get(), source.get(), 0, 1), std::error_code(ENOSPC, std::system_category()));
  fs.fail(FileCall::Write, ENOSPC);
  EXPECT_EQ(fs.pwrite(out.get(), 0, over), std::error_code(ENOSPC, std::system_category()));
  EXPECT_EQ(fs.calls(FileCall::Write), 2);
  EXPECT_TRUE(read_file(path) == expected);
}

TEST(BackgroundWriteback, LeavesTheBytesAsWrittenAndEndsWhenAsked) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  const auto path = dir.path() / "out";
  UniqueFd out;
  ASSERT_FALSE(posix_file_system().open(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT, 0600, out));
  const std::vector<std::uint8_t> bytes = pattern((std::size_t{3} << 20) + 9);
  {
    BackgroundWriteback writeback(out.get());
    for (std::size_t at = 0; at < bytes.size(); at += std::size_t{1} << 20) {
      const std::size_t n = std::min(bytes.size() - at, std::size_t{1} << 20);
      ASSERT_FALSE(posix_file_system().write(out.get(), std::span(bytes).subspan(at, n)));
      writeback.request(at + n);
      writeback.request(at);  // an older end asks for nothing more
    }
    writeback.stop();
    writeback.stop();
    writeback.request(bytes.size() + 1);  // after the end: dropped
    EXPECT_FALSE(posix_file_system().fsync(out.get()));
  }
  { BackgroundWriteback never_asked(out.get()); }
  EXPECT_EQ(read_file(path), std::string(bytes.begin(), bytes.end()));
}

TEST(FileSystemSeam, AnAtomicWriteSurvivesAFailureOfEachStep) {
  struct Case {
    std::string_view step;
    FileCall call;
    int err;
    std::string_view code;
    bool new_content;  // the failure came after the rename
  };
  const Case cases[] = {
      {"creating the temporary file", FileCall::Open, EACCES, "fs/permission", false},
      {"writing", FileCall::Write, ENOSPC, "fs/no-space", false},
      {"flushing the file", FileCall::Fsync, ENOSPC, "fs/no-space", false},
      {"renaming", FileCall::Rename, ENOSPC, "fs/no-space", false},
      {"flushing the folder", FileCall::SyncDirectory, EIO, "internal", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir.path());
    const auto target = dir.path() / "settings.json";
    write_file_atomic(target, std::string_view("old"));
    FailingFileSystem fs;
    fs.fail(c.call, c.err);
    const CommandError e = error_of([&] { write_file_atomic(target, std::string_view("new"), {.file_system = &fs}); });
    EXPECT_EQ(e.code, c.code) << c.step;
    EXPECT_EQ(e.message, io_error_text(std::error_code(c.err, std::system_category()))) << c.step;
    EXPECT_TRUE(fs.failed()) << c.step;
    EXPECT_EQ(read_file(target), c.new_content ? "new" : "old") << c.step;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"}) << c.step;
  }
}

// Flushes issued together reach every descriptor, a failed one included, and answer a failure however
// many succeed around it.
TEST(FileSystemSeam, FlushesIssuedTogetherReachEveryFileAndAnswerAFailure) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  std::vector<UniqueFd> files(3 * kParallelFlushes);
  std::vector<int> fds;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_FALSE(posix_file_system().open(AT_FDCWD, (dir.path() / std::to_string(i)).c_str(), O_WRONLY | O_CREAT,
                                          0600, files[i]));
    fds.push_back(files[i].get());
  }
  const std::error_code eio(EIO, std::system_category());
  for (const int failing_call : {0, 1, 7, static_cast<int>(files.size())}) {
    SCOPED_TRACE(failing_call);
    FailingFileSystem fs;
    if (failing_call > 0) fs.fail(FileCall::Fsync, EIO, failing_call);
    EXPECT_EQ(fsync_each(fds, fs), failing_call > 0 ? eio : std::error_code());
    EXPECT_EQ(fs.calls(FileCall::Fsync), static_cast<int>(files.size()));
  }
  EXPECT_EQ(fsync_each({}), std::error_code());
  // The real seam: a closed descriptor among open ones is the answer.
  std::vector<int> with_closed = fds;
  with_closed[5] = -1;
  EXPECT_EQ(fsync_each(with_closed), std::error_code(EBADF, std::system_category()));
}

// The temporary names the helpers make are the ones the sweeps recognise, and only those: a whole name
// (".tmp" and six letters or digits) or one after a name of its own (the export's archive), drawn at
// random or made from given bytes (the same bytes, the same name); a taken name is drawn again, at most
// 100 times.
TEST(TemporaryNames, TheSweepsRecogniseEveryNameTheHelpersMake) {
  TempDir dir;
  const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  const NamedTempFile drawn = create_temp_file_in(folder.get(), 0600);
  const std::vector<std::uint8_t> bytes{0, 61, 62, 255, 9, 35, 7};
  const std::string derived = temp_name_from_bytes(bytes);
  EXPECT_EQ(derived, ".tmpA9AHJj");
  int tries = 0;
  std::vector<std::string> tried;
  std::string prefixed;
  EXPECT_EQ(make_under_temp_name(prefixed,
                                 [&](const char* name) {
                                   tried.emplace_back(name);
                                   return std::error_code(++tries < 3 ? EEXIST : 0, std::system_category());
                                 },
                                 "backup.qm"),
            std::error_code());
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(prefixed, tried.back());
  EXPECT_NE(tried[0], tried[1]);
  for (const std::string& name : {drawn.name, derived}) {
    EXPECT_TRUE(is_temp_name(name)) << name;
    EXPECT_TRUE(ends_in_temp_name(name)) << name;
  }
  EXPECT_TRUE(prefixed.starts_with("backup.qm.tmp")) << prefixed;
  EXPECT_TRUE(ends_in_temp_name(prefixed)) << prefixed;
  EXPECT_FALSE(is_temp_name(prefixed)) << prefixed;
  for (const std::string_view other : {"", ".tmpabc12", ".tmpabc12-", ".tmpabc1234", ".TMPabc123", "tmpabc123", ".tmp.abc12"}) {
    EXPECT_FALSE(ends_in_temp_name(other)) << other;
    EXPECT_FALSE(is_temp_name(other)) << other;
  }
  tries = 0;
  EXPECT_EQ(make_under_temp_name(prefixed, [&](const char*) {
              ++tries;
              return std::error_code(EEXIST, std::system_category());
            }),
            std::error_code(EEXIST, std::system_category()));
  EXPECT_EQ(tries, 100);
}

// Every folder the helpers make is 0700 whatever the umask, the one that narrows what a make asks for
// included; a folder that was there keeps its mode, and a file in the way fails.
TEST(PrivateDirectories, AreMadeOwnerOnlyWhateverTheUmask) {
  using testing_support::mode_text;
  for (const mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    TempDir dir;
    const auto kept = dir.path() / "kept";
    ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0755), 0);
    { std::ofstream(dir.path() / "file") << "x"; }
    std::error_code made, again, single, file_in_the_way, below_a_file;
    {
      const testing_support::ScopedUmask umask(mask);
      made = make_private_directories(kept / "a" / "b");
      again = make_private_directories(kept / "a" / "b");
      single = make_private_directory(AT_FDCWD, (dir.path() / "one").c_str());
      file_in_the_way = make_private_directories(dir.path() / "file");
      below_a_file = make_private_directories(dir.path() / "file" / "below");
    }
    EXPECT_EQ(made, std::error_code());
    EXPECT_EQ(again, std::error_code());
    EXPECT_EQ(single, std::error_code());
    EXPECT_EQ(mode_text(kept / "a"), "0700");
    EXPECT_EQ(mode_text(kept / "a" / "b"), "0700");
    EXPECT_EQ(mode_text(dir.path() / "one"), "0700");
    EXPECT_EQ(mode_text(kept), "0755");
    EXPECT_EQ(file_in_the_way, std::error_code(EEXIST, std::system_category()));
    EXPECT_EQ(below_a_file, std::error_code(ENOTDIR, std::system_category()));
    EXPECT_EQ(error_of([&] { create_private_directories(dir.path() / "file"); }),
              CommandError("internal", "File exists (os error 17)"));
  }
}

// Makes each folder for real and then puts something else at its name before the make returns, as anyone who
// may write the parent could between the make and the setting of its mode.
class SwappedAfterMake final : public testing_support::ForwardingFileSystem {
 public:
  explicit SwappedAfterMake(std::function<void(int, const char*)> swap) : swap_(std::move(swap)) {}
  std::error_code make_directory(int dir, const char* name, mode_t mode) override {
    const std::error_code ec = target().make_directory(dir, name, mode);
    if (!ec) swap_(dir, name);
    return ec;
  }

 private:
  std::function<void(int, const char*)> swap_;
};

// The mode is set on the folder that was made, never on what its name leads to afterwards: a link put in its
// place is not followed (the folder it names keeps its mode), and neither is a file.
TEST(PrivateDirectories, SetTheModeOfTheFolderMadeNeverOfWhatReplacedIt) {
  TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  const auto file = dir.path() / "file";
  { std::ofstream(file) << "x"; }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const struct {
    const char* what;
    std::filesystem::path target;  // what the name leads to once swapped
    bool link;                     // a link to `target`, else `target` renamed into the name's place
    int err;
    const char* target_mode;
  } cases[] = {
      {"a link to a folder", elsewhere, true, ENOTDIR, "0755"},
      {"a file", file, false, ENOTDIR, "0644"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SwappedAfterMake fs([&](int at, const char* name) {
      ASSERT_EQ(::unlinkat(at, name, AT_REMOVEDIR), 0);
      if (c.link) {
        ASSERT_EQ(::symlinkat(c.target.c_str(), at, name), 0);
      } else {
        ASSERT_EQ(::renameat(AT_FDCWD, c.target.c_str(), at, name), 0);
      }
    });
    const auto made = dir.path() / (std::string("made-") + (c.link ? "link" : "file"));
    const testing_support::ScopedUmask umask(0022);
    EXPECT_EQ(make_private_directory(AT_FDCWD, made.c_str(), fs), std::error_code(c.err, std::system_category()));
    EXPECT_EQ(testing_support::mode_text(c.link ? c.target : made), c.target_mode);
  }
}

// Only a name that is taken (EEXIST) may be a folder that was there already; any other failure of a make,
// the setting of its mode included, is the answer, even when a folder is to be seen at the path afterwards.
TEST(PrivateDirectories, AFailureToSetTheModeIsTheAnswer) {
  TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  FailingFileSystem open_fails;
  open_fails.fail(FileCall::Open, EACCES);
  SwappedAfterMake linked([&](int at, const char* name) {
    ASSERT_EQ(::unlinkat(at, name, AT_REMOVEDIR), 0);
    ASSERT_EQ(::symlinkat(elsewhere.c_str(), at, name), 0);
  });
  const struct {
    const char* what;
    FileSystem& fs;
    int err;
    bool left;  // whether something stands at the path afterwards
  } cases[] = {
      {"the folder cannot be opened to set its mode", open_fails, EACCES, false},
      {"a link to a folder has taken its place", linked, ENOTDIR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.path() / c.what / "new";
    ASSERT_EQ(::mkdir(path.parent_path().c_str(), 0700), 0);
    EXPECT_EQ(make_private_directories(path, c.fs), std::error_code(c.err, std::system_category()));
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), c.left);
  }
  EXPECT_EQ(testing_support::mode_text(elsewhere), "0755");
}

}  // namespace
}  // namespace qm
