/*
 * Pulls a backup through a chain of sources, from the descriptor through a bounded reader and the
 * decryptor to the tar reader, and unpacks its entries into a stage. One loop gives the first
 * entry to the manifest step and later ones to the member step, while a long-name entry only lends
 * its name to the entry after it. The steps share one state object: the manifest step fills the
 * map of declared members, the member step takes each arrival out, and the map must be empty at
 * the end. The stage leaves that state only on success.
 */
#include "backup/archive_reader.h"

#include <fcntl.h>

#include <optional>
#include <set>
#include <vector>

#include "backup/age_reader.h"
#include "backup/backup_members.h"
#include "backup/bounded_source_reader.h"
#include "core/directory_listing.h"
#include "backup/opened_backup.h"
#include "backup/tar_reader.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "core/files.h"
#include "json/decode.h"
#include "json/decode_error.h"

namespace qm::backup {

namespace {

[[noreturn]] void refuse_archive(std::string_view message) {
  throw CommandError::backup_invalid_archive(std::string(message));
}

// A new file (never an existing one, never through a link) at `leaf` in the open directory `dir`.
UniqueFd create_stage_file(FileSystem& fs, int dir, const std::string& leaf) {
  UniqueFd out;
  if (const std::error_code ec = fs.open(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, out))
    throw map_io_error(ec);
  return out;
}

// Flushes a written stage file to the device and closes it.
void seal_stage_file(FileSystem& fs, UniqueFd fd) {
  // A delayed write error may show only at the flush or the close, so both results are checked.
  if (const std::error_code ec = fs.fsync(fd.get())) throw map_io_error(ec);
  if (fd.close() != 0) throw map_io_error(last_system_error());
}

// The stage file of a member path: its missing parent directories made (0700), the file created new.
UniqueFd create_member_file(FileSystem& fs, const std::filesystem::path& stage_dir, std::string_view member_path) {
  std::vector<std::string_view> names;
  // "blobs/a/b" splits into "blobs", "a" and "b". A path ending in a slash gives an empty last
  // name, which is refused below.
  for (std::size_t at = 0;;) {
    const std::size_t slash = member_path.find('/', at);
    names.push_back(member_path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (names.empty() || names.back().empty()) refuse_archive("invalid member parent");
  // Each folder is opened relative to the one above it and without following links, so the path is
  // never resolved as a whole.
  UniqueFd dir = open_directory(AT_FDCWD, stage_dir.c_str(), /*follow=*/false);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string name(names[i]);
    // An existing folder is expected, since members share parents.
    if (const std::error_code ec = make_private_directory(dir.get(), name.c_str(), fs); ec && ec != std::errc::file_exists)
      throw map_io_error(ec);
    dir = open_directory(dir.get(), name.c_str(), /*follow=*/false);
  }
  return create_stage_file(fs, dir.get(), std::string(names.back()));
}

// The whole data of the entry just read, up to `size` bytes; the count may fall short at a cut stream.
std::string read_entry_whole(TarReader& tar, std::uint64_t size, std::vector<std::uint8_t>& buffer,
                             const Checkpoint& checkpoint) {
  std::string out;
  // The size comes from the archive, so the caller must bound it before this reserves memory.
  out.reserve(static_cast<std::size_t>(size));
  for (;;) {
    pass_checkpoint(checkpoint);
    const std::size_t n = tar.read_data(buffer);
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  return out;
}

// What the entry steps share during one read. Making it creates the stage, and an exception that
// unwinds it drops the stage. The staging and checkpoint are held by reference and must outlive
// it.
struct ReaderState {
  ReaderState(const BackupStaging& staging_, const Checkpoint& checkpoint_)
      : staging(staging_), checkpoint(checkpoint_), stage(create_backup_stage(staging_)) {}

  const BackupStaging& staging;
  const Checkpoint& checkpoint;
  BackupStage stage;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kArchiveReadBuffer);
  // A name waiting for the next entry, empty otherwise.
  std::optional<std::string> long_name;
  // Empty until the first entry has been accepted; the loop chooses its step by this.
  std::optional<BackupManifest> manifest;
  // Members still to come; each is erased when its entry arrives.
  DeclaredMembers declared;
  std::set<std::string> seen;
};

void read_manifest_entry(ReaderState& st, TarReader& tar, const TarHeader& header, const std::string& name) {
  // Checked before reading, because the text is held whole in memory.
  if (name != kBackupManifestMember || header.size > kMaxArchiveManifestBytes)
    refuse_archive("backup manifest must be first and bounded");
  const std::string text = read_entry_whole(tar, header.size, st.buffer, st.checkpoint);
  if (text.size() != header.size) refuse_archive("truncated backup manifest");
  BackupManifest manifest;
  try {
    manifest = decode_backup_manifest_json(text);
  } catch (const json::DecodeError&) {
    refuse_archive("invalid backup manifest");
  }
  // Nothing is written to the stage until the manifest has passed.
  st.declared = check_archive_manifest(manifest);
  st.manifest = std::move(manifest);
  FileSystem& fs = st.staging.file_system();
  UniqueFd dir = open_directory(AT_FDCWD, st.stage.directory().c_str(), /*follow=*/false);
  UniqueFd out = create_stage_file(fs, dir.get(), std::string(kBackupManifestMember));
  // Writes the text as received, not a new encoding of the decoded manifest.
  FileSink(fs, out.get()).write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  seal_stage_file(fs, std::move(out));
}

void read_member_entry(ReaderState& st, TarReader& tar, const TarHeader& header, std::string name) {
  check_archive_member_path(name);
  // Must come before the lookup: the first copy erased its declaration, so a second would
  // otherwise be reported as undeclared.
  if (st.seen.contains(name)) refuse_archive("duplicate tar member");
  auto declared = st.declared.find(name);
  if (declared == st.declared.end()) refuse_archive("tar member is not declared by manifest");
  const CapturedFile member = std::move(declared->second);
  st.declared.erase(declared);
  if (header.size != member.byte_size) refuse_archive("tar member size differs from manifest");
  FileSystem& fs = st.staging.file_system();
  UniqueFd out = create_member_file(fs, st.stage.directory(), name);
  st.seen.insert(std::move(name));
  FileSink sink(fs, out.get());
  Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    pass_checkpoint(st.checkpoint);
    const std::size_t n = tar.read_data(st.buffer);
    if (n == 0) break;
    total += n;
    // Tested before the write, so the stage file never grows past its declared size.
    if (total > member.byte_size) refuse_archive("oversized tar member");
    const std::span<const std::uint8_t> bytes(st.buffer.data(), n);
    digest.update(bytes);
    sink.write(bytes);
  }
  // A stream cut short fails on the count, changed content on the digest.
  if (total != member.byte_size || digest.finish_hex() != member.sha256)
    refuse_archive("tar member failed digest verification");
  seal_stage_file(fs, std::move(out));
}

}  // namespace

BackupManifest decode_backup_manifest_json(std::string_view text) { return json::decode_json<BackupManifest>(text); }

UnpackedArchive open_backup_archive(UniqueFd source, Passphrase passphrase, const BackupStaging& staging,
                                    const Checkpoint& checkpoint, const ScryptFunction& scrypt) {
  check_passphrase_policy(passphrase.view());
  pass_checkpoint(checkpoint);
  // Only borrows the descriptor; `source` keeps it open until this function returns.
  FdSource file(source.get());
  BoundedSourceReader bounded(file, kAgeHeaderLimit);
  AgeDecryptor decrypted(bounded, passphrase.view(), scrypt);
  pass_checkpoint(checkpoint);
  // Wiped before unpacking, so the passphrase is not held through the long part of the work.
  passphrase.wipe();
  return read_backup_archive(decrypted, staging, checkpoint);
}

UnpackedArchive read_backup_archive(ByteSource& decrypted, const BackupStaging& staging, const Checkpoint& checkpoint) {
  ReaderState st(staging, checkpoint);
  TarReader tar(decrypted);
  for (;;) {
    pass_checkpoint(checkpoint);
    std::optional<TarHeader> header = tar.next_header();
    if (!header) break;
    if (header->type == kTarTypeLongName) {
      // A long name may not precede the manifest, nor follow another long name that no entry has
      // used.
      if (!st.manifest || st.long_name) refuse_archive("invalid long-name metadata");
      std::string name = tar.read_long_name();
      check_archive_member_path(name);
      st.long_name = std::move(name);
      continue;
    }
    // The exchange clears the waiting name, so it serves one entry only and replaces the name in
    // that entry's header.
    std::string name = st.long_name ? std::move(*std::exchange(st.long_name, std::nullopt)) : std::move(header->name);
    if (!is_valid_utf8(name)) refuse_archive("non-UTF8 archive path");
    if (!st.manifest) {
      read_manifest_entry(st, tar, *header, name);
    } else {
      read_member_entry(st, tar, *header, std::move(name));
    }
  }
  // Also catches an archive with no entries and one that ends on a long name with no entry after
  // it.
  if (!st.manifest || !st.declared.empty() || st.long_name) refuse_archive("backup is missing declared members");
  pass_checkpoint(checkpoint);
  // Must succeed before the stage is moved out; a throw here still drops everything unpacked.
  tar.finish();
  return UnpackedArchive{std::move(st.stage), std::move(*st.manifest)};
}

}  // namespace qm::backup
