// The archive reader of a restore: decrypts a backup file, reads its tar entries and unpacks them into a
// new stage directory, trusting nothing in the file. The first entry must be "manifest.json" (at most
// 32 MiB, decoded and checked before anything else is kept); every later entry must be a regular file the
// manifest declares, of its declared size and SHA-256, written once as a new file at its member path;
// the archive must end the way the writer ends it. On success the stage holds exactly the lease,
// "manifest.json" byte for byte and every declared member.
//
// One 1 MiB buffer streams every member; only the manifest and the long names are held whole. The
// checkpoint runs before the header is read, after the key is unwrapped, before every tar header, before
// every read of member data, and before the trailing data, so a cancel takes effect within one header or
// 1 MiB. Runs on one blocking-pool thread; never touches `Db`. Stage writes go through the staging's
// file-system seam.
//
// Failures throw CommandError: the codec's own errors (age_reader.h, tar_reader.h) unchanged, the
// reader's "backup/invalid-archive" messages below, file-system errors of the stage through
// map_io_error. On any failure the stage is dropped, which removes it with everything written into it.
#pragma once

#include <string_view>

#include "backup/age_crypto.h"
#include "backup/archive_member_path.h"
#include "backup/backup_manifest.h"
#include "backup/backup_staging.h"
#include "backup/byte_stream.h"
#include "backup/capture_checkpoint.h"
#include "backup/passphrase.h"
#include "core/unique_fd.h"

namespace qm::backup {

// The one buffer of a read, and the most each member read asks for.
inline constexpr std::size_t kArchiveReadBuffer = 1'048'576;

// An unpacked archive: the stage with every member, and the manifest that declared them.
struct UnpackedArchive {
  BackupStage stage;
  BackupManifest manifest;
};

// The manifest's JSON text: one BackupManifest (object or array form, unknown members refused), then
// only white space. Throws json::DecodeError with the decoder's text.
BackupManifest decode_backup_manifest_json(std::string_view text);

// Decrypts `source` (taken over, closed when the reader ends) with `passphrase` (wiped before the first
// tar header is read, and on every failure path) and unpacks it with read_backup_archive.
// "backup/password-policy" first for a passphrase the policy refuses.
UnpackedArchive open_backup_archive(UniqueFd source, Passphrase passphrase, const BackupStaging& staging,
                                    const Checkpoint& checkpoint, const ScryptFunction& scrypt = age_scrypt);

// Unpacks the decrypted payload into a new stage. "backup manifest must be first and bounded", "truncated
// backup manifest", "invalid backup manifest", the manifest and member path checks' messages, "duplicate
// tar member", "tar member is not declared by manifest", "tar member size differs from manifest",
// "invalid member parent", "oversized tar member", "tar member failed digest verification", "backup is
// missing declared members", and the long-name and trailing-data refusals of the tar layer.
UnpackedArchive read_backup_archive(ByteSource& decrypted, const BackupStaging& staging, const Checkpoint& checkpoint);

}  // namespace qm::backup
