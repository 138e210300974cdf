// File helpers the stores share: the descriptor loops every raw read, write and copy goes through,
// nameless and exclusively named temporary files, atomic replacement of a file's content, directory
// flushes, whole-file reads and private directories. The atomic writes go through the file-system seam
// (core/file_system.h), so a test can make any step of them fail. Thread-safe as the file system is; two
// writers of one path or descriptor must be serialised by their caller.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/file_system.h"
#include "core/unique_fd.h"

namespace qm {

// ---- descriptor loops (errno as the result, never thrown) -------------------------------------------

// Writes all of `bytes` at the file position, retrying interrupted and short writes.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);
// write_all for a regular file that hands large buffers to the kernel by reference: the pages are put in a
// pipe (vmsplice(2)) and moved on into the file (splice(2)), so that the kernel copies them from the pages
// themselves rather than through this process's addresses. On some virtual machines the kernel's first
// reach into each page of a buffer through those addresses is a dear fault (256 MiB written from a
// buffer the kernel had not read before took 2.2 s, spliced 0.15 s). Small buffers, and anything the
// splice cannot take, go through write_all; the bytes are all in the file, in order, when it returns.
std::error_code write_all_from_pages(int fd, std::span<const std::uint8_t> bytes);
// The same at `offset`; the file position is left where it was.
std::error_code pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// Reads into `bytes` from `offset` on, stopping early only at the end of the file; `got` is the count read.
// The file position is left where it was.
std::error_code pread_full(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes, std::size_t& got);

// Asks the kernel to start writing `length` bytes of the file from `offset` on to its device now
// (sync_file_range(2) with SYNC_FILE_RANGE_WRITE), instead of leaving them dirty until the flush that
// makes them durable. Only a hint, so it answers nothing: it neither waits for the device nor makes the
// bytes durable, and whatever fails here the later fsync(2) reports.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

// Copies from `in` to `out` until the end of `in` or until `max_bytes` are copied, whichever comes first,
// and sets `copied` to the count (also on failure). `in` is read from `in_offset` when given (its file
// position is then left alone), else from its file position, which moves on; `out` is written from
// `out_offset` on without moving its position. The kernel copies in place where both files allow it;
// otherwise, and for files whose size the system does not know (procfs), plain reads and writes do.
std::error_code copy_file_bytes(int in, std::optional<std::uint64_t> in_offset, int out, std::uint64_t out_offset,
                                std::uint64_t max_bytes, std::uint64_t& copied);

// When the file's content last changed (st_mtim), on the clock the kernel stamps files with.
std::chrono::system_clock::time_point content_changed_at(const struct stat& st);

// What fstat or lstat shows of a file that tells whether it is still the one seen: the same file (device
// and inode) of the same size, changed last at the same moments. While all of them stay the same, so do
// the bytes: any write, truncation, link, rename or change of mode moves the change time to the present,
// which no caller can set back, and a file put in its place is another inode.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;  // st_mtim in nanoseconds
  std::int64_t changed_ns = 0;   // st_ctim in nanoseconds
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp file_stamp_of(const struct stat& st);

// The buffer a file expected to hold `expected_bytes` is read through, `chunk` bytes at most. Left
// unzeroed, every byte being read into before use, and no larger than the file and one byte: a small file
// costs no chunk-sized buffer (whose zeroing and fresh pages outweigh its read), and one grown past its
// size still shows as more bytes on the same read.
class FileReadBuffer {
 public:
  FileReadBuffer(std::uint64_t expected_bytes, std::size_t chunk)
      : size_(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, expected_bytes + 1))),
        bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size_)) {}
  std::span<std::uint8_t> span() const { return {bytes_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// ---- temporary files ----------------------------------------------------------------------------------

// A new file in `dir` with no name: the system deletes it when its last descriptor closes, so nothing is
// left behind whatever happens to the process. Open for reading and writing, mode 0600, never an existing
// file. Throws the mapped CommandError.
UniqueFd create_anonymous_file(const std::filesystem::path& dir);

// Every temporary name below is this prefix followed by this many random letters and digits; the blob
// folder's start-up sweep recognises such names by them.
inline constexpr std::string_view kTempNamePrefix = ".tmp";
inline constexpr std::size_t kTempNameDrawnLength = 6;

// Whether `name` ends like a temporary name: kTempNamePrefix and kTempNameDrawnLength letters or digits.
bool ends_in_temp_name(std::string_view name);
// Whether `name` is one whole: nothing before the prefix.
inline bool is_temp_name(std::string_view name) {
  return name.size() == kTempNamePrefix.size() + kTempNameDrawnLength && ends_in_temp_name(name);
}
// A temporary name whose letters and digits stand for the first kTempNameDrawnLength of `bytes`
// (alphanumeric_of, core/random.h), for a name that must be made again from the same bytes. `bytes`
// holds at least that many.
std::string temp_name_from_bytes(std::span<const std::uint8_t> bytes);

// Draws names (`prefix`, then a temporary name) into `name` and hands each to `make` until one is not
// taken (EEXIST), at most 100 times: the answer of the last call. For a file whose creation needs more
// than create_temp_file_in gives (a name of its own before the temporary part, a record made first).
std::error_code make_under_temp_name(std::string& name, const std::function<std::error_code(const char*)>& make,
                                     std::string_view prefix = {});

struct NamedTempFile {
  UniqueFd fd;
  std::string name;  // ".tmp" followed by six random letters and digits
};
// Creates ".tmp" + six random letters and digits in the folder open as `dir_fd`, exclusively (a taken name
// is drawn again), open for writing with `mode` (less the umask), without following a link, through
// `fs`. Throws the mapped CommandError.
NamedTempFile create_temp_file_in(int dir_fd, mode_t mode, FileSystem& fs = posix_file_system());

// ---- flushes -------------------------------------------------------------------------------------------

// fsync(2) of every descriptor through `fs`, up to kParallelFlushes at once on short-lived threads: the
// disk then empties its write cache once for all the flushes that wait together, where flushes issued one
// after another each wait for a cache flush of their own (2,000 small files: 3.1 s in turn, 0.33 s sixteen
// at a time). Every descriptor is flushed even after a failure; the answer is the first failure in
// descriptor order, or none. Returns once every flush has ended.
inline constexpr std::size_t kParallelFlushes = 16;
std::error_code fsync_each(std::span<const int> fds, FileSystem& fs = posix_file_system());

// call(i) for every i below `count`, up to kParallelFlushes at once: this thread and short-lived helpers
// take the next i in turn (this thread alone when no helper can be started). Every call is made even
// after a failure; returns once all have ended, with the first failure in index order, or none.
std::error_code each_together(std::size_t count, const std::function<std::error_code(std::size_t)>& call);

// A new file in the folder open as `dir_fd` that has no name yet (O_TMPFILE), open for reading and writing
// with `mode` (less the umask): until it is linked to a name, a crash leaves nothing of it behind. Where
// the file system makes no such files, one named `fallback_name` (its `name` is then not empty), made
// exclusively (a taken name fails EEXIST), so that the caller knows what a crash may leave. Throws the
// mapped CommandError.
NamedTempFile create_unnamed_file_in(int dir_fd, mode_t mode, const std::string& fallback_name,
                                     FileSystem& fs = posix_file_system());

// ---- whole files ----------------------------------------------------------------------------------------

struct AtomicWriteOptions {
  // Permission bits of the new file (0600 for keys and secrets).
  std::filesystem::perms mode = static_cast<std::filesystem::perms>(0644);
  // Flush the directory after the rename, so the new name survives a crash.
  bool sync_directory = true;
  // The file system the write goes through; null is the real one. Must outlive the call.
  FileSystem* file_system = nullptr;
};

// Writes `bytes` to a temporary name beside `path`, flushes it, renames it onto `path` and (by default)
// flushes the directory. On failure the old file is untouched and the temporary removed (a failure of
// the directory flush comes after the rename: the new content is then in place). Throws the mapped
// CommandError ("fs/no-space", "fs/permission", ...).
void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                       const AtomicWriteOptions& options = {});
void write_file_atomic(const std::filesystem::path& path, std::string_view text,
                       const AtomicWriteOptions& options = {});
// The temporary name is "." + the file's name + "." + 12 lower-case hexadecimal digits + ".tmp". A walk
// that sweeps what a cut write left in a folder of its own asks this of a name: the name of the file whose
// write it was, or nothing for any other name (another dot file is not the write's, and stays).
std::optional<std::string_view> atomic_write_target_of(std::string_view temp_name);

// fsync of a directory (through FolderFlushes, core/folder_flushes.h), so that a rename or create inside
// it is durable. The open and the flush go through `fs`; either failure throws the mapped CommandError.
void sync_directory(const std::filesystem::path& dir, FileSystem& fs = posix_file_system());

// Reads a whole file; throws the mapped CommandError.
std::string read_file(const std::filesystem::path& path);

// A path named from outside (by the page, a client or a plugin) is opened read-only without blocking, since
// a FIFO with no writer would hold an ordinary open for ever, and what opened must be a regular file
// before anything reads it: a FIFO, a device, a socket or a folder is refused with this text.
inline constexpr std::string_view kNotARegularFileText = "not a regular file";
// Why such a path could not be opened: the system's error (`system` set, `reason` its text) or the refusal
// of what is not a regular file (`system` empty).
struct RegularFileFailure {
  std::string reason;
  std::optional<std::error_code> system;
};
// How open_regular_file opens. By default as a path from outside: relative to the working directory, a
// link followed, any size, through the real file system. A file the program keeps in a folder of its own
// that it walks (the blob store's records and files) is opened without following a link (a link there
// fails ELOOP).
struct RegularFileOpen {
  int dir = AT_FDCWD;  // the folder `path` is relative to
  bool follow_links = true;
  FileSystem* fs = nullptr;  // the seam the open goes through; null is the real file system
  struct stat* info = nullptr;  // where given, what fstat found of the file opened
};
// The one opener of a file that must not block: O_RDONLY|O_NONBLOCK|O_CLOEXEC (with O_NOFOLLOW when links
// are not followed), then fstat of what opened, which must be a regular file.
std::expected<UniqueFd, RegularFileFailure> open_regular_file(const char* path, const RegularFileOpen& how = {});
// read_file of such a path: the refusal is "internal" with kNotARegularFileText, a system error the mapped
// CommandError.
std::string read_regular_file(const std::filesystem::path& path);

// ---- folders --------------------------------------------------------------------------------------------
// Every folder the program makes is its owner's alone, mode 0700 whatever the umask, as the XDG base
// directory rules ask: under a umask of 000 a folder made with the system's default (0777) would let any
// local user put files there, an autostart entry that runs as this user among them.

// Makes the folder `name` in the folder open as `dir` (AT_FDCWD: the working directory) through `fs`, mode
// 0700, set again once it is made (since a umask can narrow what the make asks for) on the folder opened
// through `fs` without following a link: should something else stand at the name by then, a link or a file,
// it fails ENOTDIR and what stands there keeps its mode. A failure leaves no folder made (the new one is
// removed again when its mode cannot be set). An existing name fails EEXIST and is left as it is. The errno
// of a failure; never throws.
std::error_code make_private_directory(int dir, const char* name, FileSystem& fs = posix_file_system());

// Creates `path` and every missing parent, each folder it makes as make_private_directory does; a directory
// already there (its make failing EEXIST) is fine and keeps its mode, and any other failure of a make, the
// setting of its mode included, is the answer. A file in the way fails EEXIST (at `path`) or ENOTDIR (at a
// parent). Every folder it makes is durable in its parent before it returns: the parents of the new
// folders (the first one that was there, and each new one above the last) are flushed once each through
// FolderFlushes (core/folder_flushes.h), so that a file later made durable in the last folder does not
// vanish with a folder a power cut undid. Nothing is flushed when `path` was there. The errno of a
// failure; never throws.
std::error_code make_private_directories(const std::filesystem::path& path, FileSystem& fs = posix_file_system());
// The same, throwing the mapped file-system error ("fs/not-found", "fs/permission", "fs/no-space" or
// "internal"). The folders of the engine's own files (the data directory, the logs) are made this way.
// Every folder is made through `fs`, so that a store's test can fail the creation.
void create_private_directories(const std::filesystem::path& path, FileSystem& fs = posix_file_system());

}  // namespace qm
