// The power-cut doubles keep their model: through the file-system seam, a file keeps what it had at its
// last fsync and a folder the names it had at its last flush (renames, links, removals and new folders
// alike); through the SQLite VFS, a write-ahead log commit survives exactly when the log was synced after
// it, and a log sync made to fail fails the COMMIT.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/command_error.h"
#include "core/sqlite.h"
#include "support/full_restore_driver.h"
#include "support/power_cut_file_system.h"
#include "support/power_cut_vfs.h"
#include "support/test_support.h"

namespace qm {
namespace {

namespace fsys = std::filesystem;
using testing_support::PowerCutFileSystem;
using testing_support::read_restore_test_file;
using testing_support::TempDir;
using testing_support::write_restore_test_file;

// The span only views the caller's characters, so the text must stay alive until the write that
// takes it has returned.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every file below `dir`, relative path -> content ("/" after a folder's name).
std::map<std::string, std::string> tree_of(const fsys::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fsys::recursive_directory_iterator(dir); it != fsys::recursive_directory_iterator(); ++it) {
    const std::string rel = fsys::relative(it->path(), dir).generic_string();
    if (it->is_directory()) {
      // A folder gets an entry of its own, so that an empty one the cut lost, such as "empty/",
      // shows up as a difference.
      out[rel + "/"] = "";
    } else {
      out[rel] = *read_restore_test_file(it->path());
    }
  }
  return out;
}

// The shadow lies beside "disk", not inside it, so tree_of(dir) doesn't list the double's own
// files. The order of the members matters: dir and fs are built from tmp, and folder is closed
// before tmp goes.
struct Disk {
  TempDir tmp;
  fsys::path dir = tmp.path() / "disk";
  PowerCutFileSystem fs{tmp.path() / "shadow"};
  UniqueFd folder;
  Disk() {
    fsys::create_directories(dir);
    folder = open_dir(dir);
  }
  // The seam's calls return an error that tests false on success, so EXPECT_FALSE here and below
  // means that the step went through.
  UniqueFd open_dir(const fsys::path& path) {
    UniqueFd fd;
    EXPECT_FALSE(fs.open(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY, 0, fd));
    return fd;
  }
  // A new file written through the seam, open for more.
  UniqueFd create(const std::string& name, std::string_view text) {
    UniqueFd fd;
    EXPECT_FALSE(fs.open(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, fd));
    EXPECT_FALSE(fs.write(fd.get(), text_bytes(text)));
    return fd;
  }
  // Flushes the names in the folder, not the content of its files: a file created and then covered
  // by this alone comes back empty.
  void sync_folder() { EXPECT_FALSE(fs.sync_directory(folder.get())); }
};

// Each case starts from a disk holding "old" ("old content"), "kept/x" ("x") and the empty folder "empty".
struct FileCase {
  const char* name;
  std::function<void(Disk&)> steps;
  std::map<std::string, std::string> after_cut;  // besides kept/x and empty/
};

TEST(PowerCutFileSystem, KeepsWhatWasMadeDurableAndNothingElse) {
  const FileCase cases[] = {
      {"a new file and its name, never flushed", [](Disk& d) { d.create("a", "new"); }, {{"old", "old content"}}},
      {"the name flushed, the file not", [](Disk& d) { d.create("a", "new"), d.sync_folder(); }, {{"a", ""}, {"old", "old content"}}},
      {"both flushed",
       [](Disk& d) {
         // Content and name need a flush each. Without the fsync "a" would come back as "", as in
         // the case above; without the folder's flush it would not come back at all.
         UniqueFd a = d.create("a", "new");
         EXPECT_FALSE(d.fs.fsync(a.get()));
         d.sync_folder();
       },
       {{"a", "new"}, {"old", "old content"}}},
      {"a file that was there, grown and not flushed",
       [](Disk& d) {
         UniqueFd a;
         // The file was on the disk before the seam first opened it, so the content it had then
         // counts as durable, and the nine appended bytes are lost.
         EXPECT_FALSE(d.fs.open(d.folder.get(), "old", O_WRONLY | O_APPEND, 0, a));
         EXPECT_FALSE(d.fs.write(a.get(), text_bytes(" and more")));
       },
       {{"old", "old content"}}},
      {"a rename over a file, its folder not flushed",
       [](Disk& d) {
         UniqueFd t = d.create("t", "new");
         EXPECT_FALSE(d.fs.fsync(t.get()));
         // This flush makes the name "t" durable before the rename, so the cut has to undo the
         // rename on both sides: "t" is back with "new" and "old" with its former content.
         d.sync_folder();
         EXPECT_FALSE(d.fs.rename(d.folder.get(), "t", d.folder.get(), "old"));
       },
       {{"old", "old content"}, {"t", "new"}}},
      {"the same rename, its folder flushed",
       [](Disk& d) {
         UniqueFd t = d.create("t", "new");
         EXPECT_FALSE(d.fs.fsync(t.get()));
         EXPECT_FALSE(d.fs.rename(d.folder.get(), "t", d.folder.get(), "old"));
         // One flush after both steps covers the creation and the rename together, so "t" appears
         // nowhere after the cut.
         d.sync_folder();
       },
       {{"old", "new"}}},
      {"a link and an unlink, not flushed",
       [](Disk& d) {
         EXPECT_FALSE(d.fs.link(d.folder.get(), "old", d.folder.get(), "second"));
         EXPECT_FALSE(d.fs.unlink(d.folder.get(), "old"));
       },
       {{"old", "old content"}}},
      {"a new folder with a flushed file in it, the folder's own name not flushed",
       [](Disk& d) {
         EXPECT_FALSE(d.fs.make_directory(d.folder.get(), "sub", 0700));
         UniqueFd sub = d.open_dir(d.dir / "sub");
         UniqueFd f;
         EXPECT_FALSE(d.fs.open(sub.get(), "f", O_WRONLY | O_CREAT | O_EXCL, 0600, f));
         EXPECT_FALSE(d.fs.write(f.get(), text_bytes("f")));
         EXPECT_FALSE(d.fs.fsync(f.get()));
         // Flushing "sub" makes the name "f" durable inside it but says nothing of "sub" in its
         // parent, so the whole folder goes, flushed file included.
         EXPECT_FALSE(d.fs.sync_directory(sub.get()));
       },
       {{"old", "old content"}}},
      {"a folder renamed and a removed one, not flushed",
       [](Disk& d) {
         // The cut must bring "kept" back under its old name with "x" still in it, and "empty" as
         // well; the entries every case shares check that.
         EXPECT_FALSE(d.fs.rename(d.folder.get(), "kept", d.folder.get(), "moved"));
         EXPECT_FALSE(d.fs.remove_directory(d.folder.get(), "empty"));
       },
       {{"old", "old content"}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d;
    // The starting files are written past the seam, so the double has no unflushed change on
    // record for them and takes them as durable.
    write_restore_test_file(d.dir / "old", "old content");
    write_restore_test_file(d.dir / "kept" / "x", "x");
    fsys::create_directories(d.dir / "empty");
    c.steps(d);
    d.fs.power_cut();
    std::map<std::string, std::string> expected = c.after_cut;
    // insert leaves a key that is already there alone, so the shared entries only fill in what the
    // case did not list. The last case names just "old" and ends with four entries: "old",
    // "kept/", "kept/x" and "empty/".
    expected.insert({{"kept/", ""}, {"kept/x", "x"}, {"empty/", ""}});
    EXPECT_EQ(tree_of(d.dir), expected);
  }
}

// A commit in a forked child through the VFS, then the power cut there; the parent reads what is left.
std::optional<std::string> note_after_cut(const fsys::path& db, std::string_view synchronous) {
  {
    // The setup uses an ordinary connection, closed before the fork because SQLite connections
    // must not be carried into a child. The journal mode stays in the database file, so the child
    // need not set it, and the DELETE keeps an earlier call's row from passing for this one's.
    auto conn = sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    conn.exec("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t(v TEXT); DELETE FROM t");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      auto conn = sql::Connection::open(testing_support::power_cut_vfs_uri(db),
                                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
      conn.exec("PRAGMA synchronous = " + std::string(synchronous));
      conn.exec("INSERT INTO t VALUES ('committed')");
      // The cut comes while conn is still open: closing the last connection checkpoints the log,
      // which could carry the commit into the database whatever the synchronous level.
      testing_support::power_cut_sqlite_files();
    } catch (...) {
      // An exception must not leave this branch, or the child would go on as a second copy of the
      // test runner. It becomes exit code 1, which the parent's check reports.
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto conn = sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
  auto st = conn.prepare("SELECT v FROM t");
  if (!st.step()) return std::nullopt;
  return std::string(st.column_text(0));
}

TEST(PowerCutVfs, AWriteAheadLogCommitSurvivesOnlyWhenSynced) {
  TempDir tmp;
  const fsys::path db = tmp.path() / "d.sqlite";
  // In write-ahead mode NORMAL does not sync the log at a commit, so the row is gone after the
  // cut; FULL syncs it at each commit, so the row stays.
  EXPECT_EQ(note_after_cut(db, "NORMAL"), std::nullopt);
  EXPECT_EQ(note_after_cut(db, "FULL"), "committed");
}

TEST(PowerCutVfs, AFailedLogSyncFailsTheCommit) {
  TempDir tmp;
  const fsys::path db = tmp.path() / "d.sqlite";
  auto conn = sql::Connection::open(testing_support::power_cut_vfs_uri(db),
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
  conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; CREATE TABLE t(v TEXT)");
  // Armed only after the setup, since under FULL the commit of CREATE TABLE syncs the log too and
  // would use up the failure meant for the INSERT.
  testing_support::fail_next_wal_commit_sync();
  const CommandError error = testing_support::error_of([&] { conn.exec("INSERT INTO t VALUES ('x')"); });
  // Shows that the injected failure really happened, so the error checked below is not from some
  // other cause.
  EXPECT_TRUE(testing_support::wal_sync_failed());
  EXPECT_EQ(error.code, "db/error");
  EXPECT_EQ(error.message, "disk I/O error");
}

}  // namespace
}  // namespace qm
