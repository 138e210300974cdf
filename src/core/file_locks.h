// File locks on the data folder's file system. The program's own lock (flock) and SQLite's locks on the
// database (fcntl record locks, on the database and its shared-memory file) need a file system that gives
// them; a network file system without its lock service, or a FUSE file system that refuses them, answers
// ENOLCK, EOPNOTSUPP or ENOSYS instead, which SQLite turns into "database is locked" after its busy wait
// (ENOLCK) or into "disk I/O error": the user would look for another running copy. These helpers tell that
// failure apart and name the file system as its cause, in one text for every lock of the data folder.
#pragma once

#include <filesystem>
#include <string>

#include "core/command_error.h"

namespace qm {

// Whether a lock call's errno says that the file system gives no such lock at all, rather than that
// another holds it.
bool lock_unsupported(int error);

// The type of the file system that holds `path`, as the mount table names it ("ext4", "fuse.sshfs",
// "nfs4"); empty when it cannot be told.
std::string file_system_type(const std::filesystem::path& path);

// The error of a lock that the file system of the data folder `folder` cannot give (`error`, one that
// lock_unsupported accepts): it names the folder, its file system and the system's text, and says what
// the data folder needs.
CommandError locks_unsupported_error(const std::filesystem::path& folder, int error);

// Tries the record locks that SQLite takes on `file` (a file in the data folder `folder`; one the probe
// has to make goes again): a shared lock on its first byte, which SQLite never locks, taken and let go at
// once. Throws locks_unsupported_error when the file system gives none; any other outcome (the lock
// taken, a conflict, another failure, which SQLite then meets and reports itself) returns.
// Only before any connection of this process opens `file`: closing the probe's descriptor lets go of
// every classic record lock this process holds on the file, whichever descriptor took it (open_database,
// the first to open the database in the process, calls it before its connection opens).
void check_record_locks(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace qm
