#include "backup/age_reader.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "backup/age_writer.h"
#include "core/ascii.h"
#include "core/base64.h"
#include "core/command_error.h"

namespace qm::backup {
namespace {

[[noreturn]] void unlock_failed(std::string_view why) {
  std::string msg = "archive authentication failed: ";
  msg += why;
  throw CommandError::backup_unlock_failed(std::move(msg));
}

// The header's lines, read through the source in pieces; nothing is buffered past the ceiling the source
// keeps.
class HeaderLines {
 public:
  explicit HeaderLines(ByteSource& source) : source_(source) {}

  // The next line without its "\n"; the header's bytes so far (through that "\n") are kept in text().
  std::string_view next() {
    for (;;) {
      const std::size_t nl = text_.find('\n', line_start_);
      if (nl != std::string::npos) {
        const std::string_view line = std::string_view(text_).substr(line_start_, nl - line_start_);
        line_start_ = nl + 1;
        return line;
      }
      if (!fill()) unlock_failed("the header is cut short");
    }
  }
  // `count` bytes after the last line read, then whatever was read past them.
  void take_after(std::span<std::uint8_t> out, std::vector<std::uint8_t>& rest) {
    while (text_.size() - line_start_ < out.size())
      if (!fill()) unlock_failed("the payload nonce is cut short");
    std::memcpy(out.data(), text_.data() + line_start_, out.size());
    rest.assign(text_.begin() + static_cast<std::ptrdiff_t>(line_start_ + out.size()), text_.end());
  }
  const std::string& text() const { return text_; }
  std::size_t line_start() const { return line_start_; }

 private:
  bool fill() {
    char buf[4096];
    const std::size_t n = source_.read(std::span(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
    text_.append(buf, n);
    return n > 0;
  }

  ByteSource& source_;
  std::string text_;
  std::size_t line_start_ = 0;
};

bool is_argument(std::string_view arg) {
  return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::vector<std::string> split_arguments(std::string_view line) {
  std::vector<std::string> args;
  std::size_t at = 0;
  for (;;) {
    const std::size_t space = line.find(' ', at);
    const std::string_view arg = line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
    if (!is_argument(arg)) unlock_failed("malformed stanza line");
    args.emplace_back(arg);
    if (space == std::string_view::npos) return args;
    at = space + 1;
  }
}

// The work factor of a scrypt stanza: decimal digits without a leading zero. A value too long to be a
// work factor at all is malformed; any other value above the ceiling is reported by its number.
int parse_work_factor(std::string_view text) {
  if (text.empty() || text.size() > 9 || text[0] == '0' ||
      !std::all_of(text.begin(), text.end(), is_ascii_digit))
    unlock_failed("malformed scrypt work factor");
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

AgeHeader read_age_header(ByteSource& source) {
  HeaderLines lines(source);
  AgeHeader header;
  if (lines.next() != kAgeVersionLine) unlock_failed("not an age v1 file");
  for (;;) {
    const std::string_view line = lines.next();
    if (line.starts_with(kAgeMacPrefix)) {
      // "--- " and the MAC; the MAC covers the header through "---".
      const std::size_t mac_line_start = lines.line_start() - line.size() - 1;
      if (line.size() < kAgeMacPrefix.size() + 1 || line[kAgeMacPrefix.size()] != ' ')
        unlock_failed("malformed header MAC line");
      const auto mac = base64_unpadded_decode(line.substr(kAgeMacPrefix.size() + 1));
      if (!mac || mac->size() != kHeaderMacSize) unlock_failed("malformed header MAC");
      std::copy(mac->begin(), mac->end(), header.mac.begin());
      header.mac_input = lines.text().substr(0, mac_line_start + kAgeMacPrefix.size());
      break;
    }
    if (!line.starts_with(kAgeStanzaPrefix)) unlock_failed("malformed header line");
    AgeStanza stanza;
    stanza.args = split_arguments(line.substr(kAgeStanzaPrefix.size()));
    // Body lines of 64 columns, ended by a shorter one (possibly empty).
    std::string body;
    for (;;) {
      const std::string_view body_line = lines.next();
      if (body_line.size() > kStanzaColumns) unlock_failed("malformed stanza body");
      body += body_line;
      if (body_line.size() < kStanzaColumns) break;
    }
    auto decoded = base64_unpadded_decode(body);
    if (!decoded) unlock_failed("malformed stanza body");
    stanza.body = std::move(*decoded);
    header.stanzas.push_back(std::move(stanza));
  }
  if (header.stanzas.empty()) unlock_failed("the header has no recipient stanza");
  lines.take_after(header.nonce, header.payload_start);
  return header;
}

AgeDecryptor::AgeDecryptor(BoundedSourceReader& source, std::string_view passphrase, const ScryptFunction& scrypt)
    : source_(source), chunk_(kEncryptedChunkSize + 1), plain_(kChunkSize) {
  AgeHeader header = read_age_header(source_);
  if (header.stanzas.size() != 1 || header.stanzas[0].args.empty() ||
      header.stanzas[0].args[0] != kScryptStanzaType)
    throw CommandError::backup_invalid_archive("backup must use a passphrase recipient");
  source_.set_limit(kArchiveSourceLimit);

  const AgeStanza& stanza = header.stanzas[0];
  if (stanza.args.size() != 3) unlock_failed("malformed scrypt stanza");
  const auto salt = base64_unpadded_decode(stanza.args[1]);
  if (!salt || salt->size() != kScryptSaltSize) unlock_failed("malformed scrypt salt");
  const int work_factor = parse_work_factor(stanza.args[2]);
  if (work_factor > kMaxScryptWorkFactor)
    throw CommandError::backup_invalid_archive("scrypt work factor " + std::to_string(work_factor) +
                                               " exceeds the supported ceiling " +
                                               std::to_string(kMaxScryptWorkFactor));
  if (stanza.body.size() != kWrappedFileKeySize) unlock_failed("malformed scrypt stanza body");

  WipedKey<kFileKeySize> file_key;
  {
    WipedKey<kAeadKeySize> wrap_key;
    wrap_key.bytes = scrypt(passphrase, *salt, work_factor);
    if (!ChaChaPoly(wrap_key.bytes).open(std::array<std::uint8_t, kAeadNonceSize>{}, stanza.body, file_key.bytes.data()))
      unlock_failed("incorrect passphrase");
  }
  {
    WipedKey<kAeadKeySize> mac_key;
    mac_key.bytes = hkdf_sha256(file_key.bytes, {}, kHeaderKeyInfo);
    const auto mac = hmac_sha256(mac_key.bytes, as_bytes(header.mac_input));
    if (!equal_in_constant_time(mac, header.mac)) unlock_failed("header MAC mismatch");
  }
  WipedKey<kAeadKeySize> payload_key;
  payload_key.bytes = hkdf_sha256(file_key.bytes, header.nonce, kPayloadKeyInfo);
  aead_ = std::make_unique<ChaChaPoly>(payload_key.bytes);

  // What the header read took past the nonce is the start of the first chunk (at most 4 KiB).
  buffered_ = std::min(header.payload_start.size(), chunk_.size());
  std::copy_n(header.payload_start.begin(), buffered_, chunk_.begin());
}

AgeDecryptor::~AgeDecryptor() { OPENSSL_cleanse(plain_.data(), plain_.size()); }

void AgeDecryptor::next_chunk() {
  // A sealed chunk and one byte more: a full chunk followed by nothing is the last one; a full chunk
  // followed by anything is not.
  buffered_ += read_full(source_, std::span(chunk_).subspan(buffered_));
  if (buffered_ == 0) unlock_failed("the file ends before its last chunk");
  if (buffered_ < kAeadTagSize) unlock_failed("the file ends inside a chunk");
  const bool last = buffered_ <= kEncryptedChunkSize;
  const std::size_t sealed = last ? buffered_ : kEncryptedChunkSize;
  // A file cut inside a chunk, or one going on after its last chunk, fails here too: the short piece is
  // taken for a last chunk, the flag or the tag does not match.
  if (!aead_->open(stream_nonce(counter_, last), std::span(chunk_.data(), sealed), plain_.data()))
    unlock_failed("chunk authentication failed");
  const std::size_t plain = sealed - kAeadTagSize;
  if (last && plain == 0 && counter_ > 0) unlock_failed("the last chunk is empty");
  ++counter_;
  last_seen_ = last;
  plain_at_ = 0;
  plain_end_ = plain;
  if (!last) {
    // The look-ahead byte begins the next chunk.
    chunk_[0] = chunk_[kEncryptedChunkSize];
    buffered_ = 1;
  } else {
    buffered_ = 0;
  }
}

std::size_t AgeDecryptor::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  while (plain_at_ == plain_end_) {
    if (last_seen_) return 0;
    next_chunk();
  }
  const std::size_t n = std::min(out.size(), plain_end_ - plain_at_);
  std::memcpy(out.data(), plain_.data() + plain_at_, n);
  plain_at_ += n;
  return n;
}

}  // namespace qm::backup
