#include "core/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/system_error_text.h"

namespace qm {
namespace {

// libzip words the errno of a system error with strerror, in the thread's locale: every text taken from it
// is taken with the C locale's messages.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text;
  {
    const CMessagesScope c_messages;
    text = zip_error_strerror(&error);
  }
  zip_error_fini(&error);
  return text;
}

std::string archive_error_text(zip_t* archive) {
  const CMessagesScope c_messages;
  return zip_strerror(archive);
}

std::string entry_error_text(zip_file_t* file) {
  const CMessagesScope c_messages;
  return zip_file_strerror(file);
}

}  // namespace

void ZipArchive::Discard::operator()(zip* archive) const { zip_discard(archive); }

ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, std::string> ZipArchive::open(UniqueFd fd) {
  int code = 0;
  zip_t* archive = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
  if (!archive) return std::unexpected(zip_code_text(code));
  fd.release();  // libzip owns the descriptor now and closes it with the archive
  return ZipArchive(archive);
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<ZipEntry, std::string> ZipArchive::entry_at(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_.get(), index, 0, &st) != 0) return std::unexpected(archive_error_text(zip_.get()));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return std::unexpected(zip_code_text(ZIP_ER_NOPASSWD));
  if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
    return std::unexpected(zip_code_text(ZIP_ER_COMPNOTSUPP));
  if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
    return std::unexpected(zip_code_text(ZIP_ER_INCONS));
  return ZipEntry{index, st.name, st.size};
}

std::expected<ZipEntry, std::string> ZipArchive::find(std::string_view name) const {
  const std::string wanted(name);
  if (wanted.size() != name.size() || wanted.find('\0') != std::string::npos)
    return std::unexpected(zip_code_text(ZIP_ER_NOENT));
  const zip_int64_t index = zip_name_locate(zip_.get(), wanted.c_str(), 0);
  if (index < 0) return std::unexpected(archive_error_text(zip_.get()));
  return entry_at(static_cast<std::uint64_t>(index));
}

std::expected<void, std::string> ZipArchive::read_entry(const ZipEntry& entry, char* out, std::size_t window_size,
                                                        ChunkSink* sink) const {
  zip_file_t* file = zip_fopen_index(zip_.get(), entry.index, 0);
  if (!file) return std::unexpected(archive_error_text(zip_.get()));
  auto failure = [&](std::string text) -> std::expected<void, std::string> {
    zip_fclose(file);
    return std::unexpected(std::move(text));
  };
  std::uint64_t got = 0;
  while (got < entry.declared_size) {
    const std::uint64_t left = entry.declared_size - got;
    char* at = sink ? out : out + got;
    const std::uint64_t want = sink ? std::min<std::uint64_t>(left, window_size) : left;
    const zip_int64_t n = zip_fread(file, at, want);
    if (n < 0) return failure(entry_error_text(file));
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
    if (sink) {
      if (auto written = (*sink)(std::span<const char>(at, static_cast<std::size_t>(n))); !written)
        return failure(std::move(written.error()));
    }
  }
  if (got < entry.declared_size)
    return failure(fmt::format("Zip entry {} holds less data than its declared size", entry.name));
  // One probe byte: the end of the data is where libzip checks the checksum, and any further byte means
  // the directory understated the size.
  char probe;
  const zip_int64_t n = zip_fread(file, &probe, 1);
  if (n < 0) return failure(entry_error_text(file));
  if (n > 0) return failure(fmt::format("Zip entry {} holds more data than its declared size", entry.name));
  zip_fclose(file);
  return {};
}

std::expected<void, std::string> ZipArchive::read_exact(const ZipEntry& entry, char* out) const {
  return read_entry(entry, out, 0, nullptr);
}

std::expected<void, std::string> ZipArchive::read_chunks(const ZipEntry& entry, ChunkSink sink) const {
  // 256 KiB: large enough that the per-call cost of inflating and writing vanishes, small enough to sit
  // in the cache between the two.
  constexpr std::size_t kWindow = 256 * 1024;
  const auto window = std::make_unique_for_overwrite<char[]>(kWindow);
  return read_entry(entry, window.get(), kWindow, &sink);
}

std::expected<std::vector<std::uint8_t>, std::string> ZipArchive::read_bytes(const ZipEntry& entry) const {
  std::vector<std::uint8_t> bytes(entry.declared_size);
  if (auto r = read_exact(entry, reinterpret_cast<char*>(bytes.data())); !r) return std::unexpected(r.error());
  return bytes;
}

std::expected<std::string, std::string> ZipArchive::read_string(const ZipEntry& entry) const {
  // Documents reach tens of megabytes: the buffer is filled by the read, not zero-filled before it.
  std::string bytes;
  std::expected<void, std::string> read;
  // The buffer handed over may be longer than asked for (the library rounds a new allocation up and passes
  // the rounded length on), so the length kept is the declared size, never the buffer's.
  bytes.resize_and_overwrite(entry.declared_size, [&](char* out, std::size_t) {
    read = read_exact(entry, out);
    return read ? static_cast<std::size_t>(entry.declared_size) : 0;
  });
  if (!read) return std::unexpected(read.error());
  return bytes;
}

}  // namespace qm
