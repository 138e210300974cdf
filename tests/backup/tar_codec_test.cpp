// The tar layer of the backup archive: GNU tar writes the same bytes for the same files (but for its
// checksum's spelling) and extracts ours; the reader refuses every shape the archive may not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "backup/backup_test_support.h"
#include "backup/tar_reader.h"
#include "backup/tar_writer.h"
#include "support/test_support.h"

namespace qm::backup {
namespace {

using testing::Bytes;
using testing_support::error_of;
using testing_support::kNoError;
using testing_support::TempDir;

struct Member {
  std::string path;
  Bytes data;
};

// Shows the writer's call order: `begin_member` with the exact size, writes that add up to it,
// `end_member`, and one `finish` after the last member for the end blocks.
Bytes write_tar(const std::vector<Member>& members) {
  testing::VectorSink sink;
  TarWriter tar(sink);
  for (const auto& m : members) {
    tar.begin_member(m.path, m.data.size());
    // In two pieces, as a streaming caller writes.
    const std::size_t half = m.data.size() / 2;
    // An odd size splits unevenly: 511 bytes go as 255 and 256. A size of 1 makes this first piece
    // empty, and an empty member makes both empty, so writes of no bytes are covered too.
    tar.write(std::span(m.data).first(half));
    tar.write(std::span(m.data).subspan(half));
    tar.end_member();
  }
  tar.finish();
  return std::move(sink.data);
}

// Reads an archive the way the archive reader does: long names applied to the next member, every
// member read whole, then the end checked.
std::vector<Member> read_tar(ByteSource& source) {
  // The loop relies on the reader's order of calls: a header, then that entry's data to its end,
  // then the next header. `finish` comes last and checks what follows the first zero block.
  TarReader tar(source);
  std::vector<Member> members;
  std::optional<std::string> long_name;
  while (auto header = tar.next_header()) {
    if (header->type == kTarTypeLongName) {
      long_name = tar.read_long_name();
      continue;
    }
    // A pending long name wins over the name in the header, which holds at most the first 100
    // bytes of it.
    Member m{long_name.value_or(header->name), {}};
    // Without the reset, the long name would also be given to the next member, whose own short
    // name would be lost.
    long_name.reset();
    // Not a multiple of 512, so reads do not line up with tar blocks.
    std::uint8_t buf[1000];
    while (const std::size_t n = tar.read_data(buf)) m.data.insert(m.data.end(), buf, buf + n);
    // `read_data` returns 0 both at the end of the data and when the stream stops early, so only
    // the count shows that a member was cut.
    if (m.data.size() != header->size) throw CommandError::backup_invalid_archive("short member");
    members.push_back(std::move(m));
  }
  tar.finish();
  return members;
}
std::vector<Member> read_tar(std::span<const std::uint8_t> bytes) {
  testing::MemorySource source(bytes);
  return read_tar(source);
}

// Copies raw bytes including NULs, so a test can compare a field's terminator and padding along
// with its text.
std::string field(const Bytes& archive, std::size_t block_at, std::size_t offset, std::size_t width) {
  return std::string(archive.begin() + static_cast<std::ptrdiff_t>(block_at + offset),
                     archive.begin() + static_cast<std::ptrdiff_t>(block_at + offset + width));
}

// The offsets of every header block of one of our archives (long-name entries included).
std::vector<std::size_t> header_offsets(const Bytes& archive) {
  // Steps from header to header by the sizes they declare and stops at the first zero block. A
  // member of 700 bytes moves it on by 512 + 700 + 324 = 1,536.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + kTarBlockSize <= archive.size();) {
    if (std::all_of(archive.begin() + static_cast<std::ptrdiff_t>(i), archive.begin() + static_cast<std::ptrdiff_t>(i + 512),
                    [](std::uint8_t b) { return b == 0; }))
      break;
    at.push_back(i);
    // Reads the 11 octal digits of the size field, which covers sizes below 8 GiB; a size in the
    // base-256 form would not parse here.
    const std::uint64_t size = std::stoull(field(archive, i, kTarSizeOffset, 11), nullptr, 8);
    i += kTarBlockSize + size + tar_padding(size);
  }
  return at;
}

// Sizes of 511, 512 and 513 bytes lie around the block boundary, where the padding is 1, 0 and
// 511. Two names are over 100 bytes, one of them by a single byte, and the last member takes many
// reads.
std::vector<Member> sample_members() {
  const std::string dir100 = "d/" + std::string(97, 'n');  // with "/x": 101 bytes
  return {
      {"blobs/empty", {}},
      {"blobs/one", testing::pattern_bytes(1, 1)},
      {"blobs/" + std::string(94, 'h'), testing::pattern_bytes(511, 2)},  // exactly 100 bytes
      {dir100 + "/x", testing::pattern_bytes(512, 3)},                    // 101 bytes: a long name
      {"d/" + std::string(200, 'q') + "/" + std::string(200, 'r'), testing::pattern_bytes(513, 4)},
      {"database.sqlite", testing::pattern_bytes(70000, 5)},
  };
}

TEST(TarCodec, GnuTarWritesTheSameBytesButForItsChecksumSpellingAndExtractsOurs) {
  TempDir dir;
  const auto members = sample_members();
  // The list fixes the order in which GNU tar adds the files; another order would make the
  // comparison byte by byte meaningless.
  std::string list;
  for (const auto& m : members) {
    const auto path = dir.path() / "src" / m.path;
    std::filesystem::create_directories(path.parent_path());
    testing::write_file(path, m.data);
    list += m.path + "\n";
  }
  testing::write_file(dir.path() / "list", testing_support::bytes_of(list));
  const auto gnu_path = dir.path() / "gnu.tar";
  // The options pin what GNU tar would otherwise take from the machine: owner, group, mode and
  // time. "-b1" sets the record size to one 512-byte block, so nothing is padded after the two end
  // blocks and the total sizes can match.
  const auto run = testing::run_program({"tar", "--format=gnu", "-b1", "--owner=0", "--group=0", "--numeric-owner",
                                         "--mode=600", "--mtime=@0", "--no-recursion", "-cf", "-", "-T",
                                         (dir.path() / "list").string()},
                                        dir.path() / "src", gnu_path);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const Bytes gnu = testing::read_file(gnu_path);
  const Bytes ours = write_tar(members);
  ASSERT_EQ(gnu.size(), ours.size());
  const auto headers = header_offsets(ours);
  ASSERT_EQ(headers.size(), members.size() + 2);  // two long-name entries
  std::size_t next_header = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const bool in_header = next_header < headers.size() && i >= headers[next_header] && i < headers[next_header] + 512;
    const std::size_t offset = in_header ? i - headers[next_header] : 0;
    // Only the eight checksum bytes of a header are left out. They end before offset 511, so
    // skipping them does not skip the step to the next header at the end of the loop.
    if (in_header && offset >= kTarChecksumOffset && offset < kTarChecksumOffset + kTarChecksumSize) continue;
    ASSERT_EQ(gnu[i], ours[i]) << "byte " << i;
    if (in_header && offset == 511) ++next_header;
  }
  // The checksums hold the same value in GNU's "six digits, NUL, space" and our "seven digits, NUL".
  for (const std::size_t h : headers) {
    EXPECT_EQ(field(gnu, h, kTarChecksumOffset + 6, 2), std::string("\0 ", 2));
    EXPECT_EQ(std::stoul(field(gnu, h, kTarChecksumOffset, 6), nullptr, 8),
              std::stoul(field(ours, h, kTarChecksumOffset, 7), nullptr, 8));
    EXPECT_EQ(ours[h + kTarChecksumOffset + 7], 0);
  }
  // We read GNU's archive; GNU tar extracts ours into the same files.
  const auto back = read_tar(gnu);
  ASSERT_EQ(back.size(), members.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].path, members[i].path);
    EXPECT_EQ(back[i].data, members[i].data);
  }
  const auto ours_path = dir.path() / "ours.tar";
  testing::write_file(ours_path, ours);
  std::filesystem::create_directories(dir.path() / "out");
  const auto x = testing::run_program({"tar", "-xf", ours_path.string()}, dir.path() / "out");
  ASSERT_EQ(x.exit_code, 0) << x.output;
  for (const auto& m : members) EXPECT_EQ(testing::read_file(dir.path() / "out" / m.path), m.data) << m.path;
}

TEST(TarCodec, NamesLongNamesSizesAndTheEnd) {
  const std::string p100 = "blobs/" + std::string(94, 'a');
  const std::string p101 = p100 + "b";
  Bytes a = write_tar({{p100, {}}});
  EXPECT_EQ(field(a, 0, 0, 100), p100);  // the whole field, no NUL
  EXPECT_EQ(a[156], '0');
  // An empty member is a header alone, with no data block: 512 bytes, then two end blocks of 512.
  EXPECT_EQ(a.size(), 512u + 1024u);

  Bytes b = write_tar({{p101, testing::pattern_bytes(3)}});
  EXPECT_EQ(field(b, 0, 0, 14), std::string("././@LongLink\0", 14));
  EXPECT_EQ(b[156], 'L');
  // The size of a long-name entry counts the closing NUL: 101 + 1 = 102, which is 146 in octal.
  EXPECT_EQ(field(b, 0, kTarSizeOffset, 12), std::string("00000000146\0", 12));  // 102
  EXPECT_EQ(field(b, 0, kTarModeOffset, 8), std::string("0000644\0", 8));
  EXPECT_EQ(field(b, 512, 0, 102), p101 + std::string(1, '\0'));
  // The layout is the long-name header at 0, the name at 512, the real header at 1,024 and the
  // data at 1,536. The real header still carries the first 100 bytes of the name.
  EXPECT_EQ(field(b, 1024, 0, 100), p101.substr(0, 100));
  EXPECT_EQ(field(b, 1024, kTarModeOffset, 8), std::string("0000600\0", 8));
  EXPECT_EQ(field(b, 1024, kTarMagicOffset, 8), std::string("ustar  \0", 8));
  // The stream ends with exactly two zero blocks after the last padding.
  ASSERT_EQ(b.size(), 512u * 4 + 1024u);
  EXPECT_TRUE(std::all_of(b.end() - 1024, b.end(), [](std::uint8_t x) { return x == 0; }));
  // This is offset 3,072 - 1,536 = 1,536, the first byte of the member's data. It is not zero, so
  // no extra zero block stands before the end markers.
  EXPECT_NE(b[b.size() - 1024 - 512], 0);

  // A character cut by the name field's end is left out whole.
  const std::string utf8 = "blobs/" + std::string(93, 'c') + "\xC3\xA9" + "tail";
  const TarBlock h = tar_member_header(utf8, 0);
  // The two-byte character starts at offset 99 and would need byte 100, which lies outside the
  // field. The name therefore stops after 99 bytes and a NUL fills the last one.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()), 100), utf8.substr(0, 99) + std::string(1, '\0'));
}

// The size field has room for 11 octal digits, so 8^11 - 1 = 8,589,934,591 is the last size they
// can hold. One more switches to binary: a first byte of 0x80 marks the form, and the 2 in the
// eighth byte stands for 2 * 2^32.
TEST(TarCodec, SizesFrom8GiBAreBase256AndGnuTarListsThem) {
  TempDir dir;
  const TarBlock below = tar_member_header("blobs/big", 8589934591);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(below.data()) + kTarSizeOffset, 12), std::string("77777777777\0", 12));
  const TarBlock at = tar_member_header("blobs/big", 8589934592);
  const std::uint8_t expected[12] = {0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(at.data() + kTarSizeOffset, expected, 12), 0);
  // GNU tar lists the header alone (it then misses the data, which is not there).
  const auto path = dir.path() / "header.tar";
  testing::write_file(path, at);
  const auto listing = dir.path() / "listing";
  // The exit code is not checked, because tar is expected to complain about the absent data after
  // it has printed the listing.
  testing::run_program({"tar", "-tvf", path.string()}, dir.path(), listing);
  const Bytes text = testing::read_file(listing);
  EXPECT_NE(testing_support::bytes_text(text).find(" 8589934592 "), std::string::npos) << testing_support::bytes_text(text);
  // Our reader takes both sizes back.
  const std::pair<const TarBlock*, std::uint64_t> blocks[] = {{&below, 8589934591}, {&at, 8589934592}};
  for (const auto& [block, size] : blocks) {
    // The source holds only the header block, so this also shows that `next_header` returns
    // without touching the member's data.
    testing::MemorySource source(*block);
    TarReader tar(source);
    const auto header = tar.next_header();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->size, size);
  }
}

// ---- the reader's refusals -----------------------------------------------------------------------------

Bytes with_block(Bytes archive, std::size_t at, const std::function<void(std::uint8_t*)>& edit, bool fix_checksum) {
  // Works on its own copy, since `archive` is taken by value, and so one good archive can serve
  // many cases.
  edit(archive.data() + at);
  // Recomputed when the edited field itself is to be refused. Otherwise the reader would stop at
  // the checksum and the case would not reach the check it is meant for.
  if (fix_checksum) {
    // The checksum is taken as if its own eight bytes were spaces, hence the start value of 256;
    // the loop then leaves out offsets 148 to 155.
    unsigned sum = 8 * ' ';
    for (std::size_t i = 0; i < 512; ++i)
      if (i < 148 || i >= 156) sum += archive[at + i];
    char text[8];
    std::snprintf(text, sizeof text, "%07o", sum);
    std::memcpy(archive.data() + at + 148, text, 8);
  }
  return archive;
}

TEST(TarCodec, ReaderRefusesBrokenAndForeignShapes) {
  const Bytes good = write_tar({{"blobs/a", testing::pattern_bytes(700, 1)}});
  // The archive without its two end blocks: 512 + 700 + 324 = 1,536 bytes. The cases add their own
  // endings to it.
  const Bytes entries(good.begin(), good.end() - 1024);
  const Bytes zero(512, 0);
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto typed = [&](char type) {
    return with_block(good, 0, [type](std::uint8_t* b) { b[156] = static_cast<std::uint8_t>(type); }, true);
  };
  auto long_name_entry = [&](std::size_t size, const Bytes& data) {
    // The header function adds the NUL to the length it is given, so `size - 1` makes the field
    // say exactly `size`. The data can then disagree with it, as in the name that lacks its NUL.
    const TarBlock header = tar_long_name_header(size - 1);
    Bytes out(header.begin(), header.end());
    Bytes padded = data;
    padded.resize(data.size() + tar_padding(data.size()), 0);
    return concat({out, padded, good});
  };
  // A long-name header whose size field says 0.
  const TarBlock long_name_of_one = tar_long_name_header(0);
  // The header function adds 1 for the NUL and so cannot produce a size of 0. The entry starts as
  // size 1, and its last octal digit, at offset 10 of the field, is turned into '0'.
  const Bytes size_zero_long_name =
      with_block(concat({Bytes(long_name_of_one.begin(), long_name_of_one.end()), good}), 0,
                 [](std::uint8_t* b) { b[kTarSizeOffset + 10] = '0'; }, true);
  const std::string structure = "invalid archive structure: ";
  // Each case breaks one rule and gives the text expected for it. Structure errors are compared by
  // prefix because their detail varies, but there must be some text after the prefix.
  struct Case {
    std::string name;
    Bytes archive;
    std::string message;  // a prefix when it ends with ": "
  } cases[] = {
      {"bad checksum", with_block(good, 0, [](std::uint8_t* b) { b[0] = 'c'; }, false), structure},
      {"header cut short", Bytes(good.begin(), good.begin() + 300), structure},
      {"unreadable size", with_block(good, 0, [](std::uint8_t* b) { b[124] = 'x'; }, true), structure},
      {"directory", typed('5'), "backup may contain only regular files"},
      {"symbolic link", typed('2'), "backup may contain only regular files"},
      {"pax extended header", typed('x'), "backup may contain only regular files"},
      {"entries end with the stream", entries, "tar end markers are missing"},
      {"one zero block", concat({entries, zero}), "tar end markers are missing"},
      {"511 bytes after the zero block", concat({entries, zero, Bytes(511, 0)}), "tar end markers are missing"},
      {"4,097 zero bytes after it", concat({entries, zero, Bytes(4097, 0)}), "unexpected trailing archive data"},
      {"a non-zero byte after it", concat({good, Bytes{1}}), "unexpected trailing archive data"},
      {"a non-zero byte within it", with_block(good, good.size() - 300, [](std::uint8_t* b) { b[0] = 7; }, false),
       "unexpected trailing archive data"},
      {"long name of size 0", size_zero_long_name, "invalid long-name metadata"},
      {"long name of 8,194 bytes", long_name_entry(8194, Bytes(8194, 'a')), "invalid long-name metadata"},
      {"long name without its NUL", long_name_entry(5, testing_support::bytes_of("blobs")), "invalid long-name encoding"},
      {"long name holding a NUL", long_name_entry(6, Bytes{'b', 0, 'c', 'd', 'e', 0}), "invalid long-name encoding"},
      {"long name not UTF-8", long_name_entry(4, Bytes{'b', 0xFF, 'c', 0}), "non-UTF8 archive path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandError e = error_of([&] { read_tar(c.archive); });
    EXPECT_EQ(e.code, "backup/invalid-archive");
    if (c.message.ends_with(": "))
      EXPECT_TRUE(e.message.starts_with(c.message) && e.message.size() > c.message.size()) << e.message;
    else
      EXPECT_EQ(e.message, c.message);
  }
  // What may follow the first zero block: the writer's second one, and up to 4,096 zero bytes.
  for (const std::size_t n : {512uz, 1024uz, 4096uz}) EXPECT_EQ(read_tar(concat({entries, zero, Bytes(n, 0)})).size(), 1u) << n;
  // A long name of 8,192 bytes and its NUL is read.
  Bytes name(8192, 'n');
  // With the prefix written over its start, the name stays 8,192 bytes long; with its NUL the
  // entry has 8,193 bytes, the largest accepted. The table above refuses 8,194.
  std::copy_n("blobs/", 6, name.begin());
  Bytes with_nul = name;
  with_nul.push_back(0);
  const auto read = read_tar(long_name_entry(8193, with_nul));
  ASSERT_EQ(read.size(), 1u);
  // The long name replaced "blobs/a" from the header of the archive that follows the entry.
  EXPECT_EQ(read[0].path.size(), 8192u);
}

// Hands out `headers` empty regular member headers, then the two zero blocks, without holding them.
class HeaderStream final : public ByteSource {
 public:
  explicit HeaderStream(std::uint64_t headers) : left_(headers), block_(tar_member_header("blobs/e", 0)) {}
  // Serves one block at a time and returns at most what is left of it, so a read may be shorter
  // than asked. Once the headers are used up, it gives two zero blocks and then 0 for the end.
  // Held in memory, 200,001 headers would take over 100 MB.
  std::size_t read(std::span<std::uint8_t> out) override {
    if (at_ == 512) {
      if (left_ > 0) {
        --left_;
      } else if (zeros_ > 0) {
        --zeros_;
        block_.fill(0);
      } else {
        return 0;
      }
      at_ = 0;
    }
    const std::size_t n = std::min(out.size(), 512 - at_);
    std::memcpy(out.data(), block_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::uint64_t left_;
  int zeros_ = 2;
  TarBlock block_;
  // Starts at the end of a block, so the first read counts down a header like the later ones do.
  std::size_t at_ = 512;
};

TEST(TarCodec, Reads200001HeadersAndRefusesThe200002nd) {
  {
    HeaderStream stream(200001);
    TarReader tar(stream);
    while (tar.next_header()) {
    }
    // The zero blocks are not counted as headers, and `finish` must still pass right at the limit.
    EXPECT_EQ(tar.headers_read(), 200001u);
    EXPECT_EQ(error_of([&] { tar.finish(); }), kNoError);
  }
  HeaderStream stream(200002);
  TarReader tar(stream);
  const CommandError e = error_of([&] {
    while (tar.next_header()) {
    }
  });
  EXPECT_EQ(e, CommandError::backup_invalid_archive("too many tar headers"));
  // The refused header is included in the count: the reader adds it first and then compares.
  EXPECT_EQ(tar.headers_read(), 200002u);
}

TEST(TarCodec, GnuDefaultRecordsPassOnlyWhenTheirPaddingFitsTheTrailingBound) {
  // GNU tar's default blocking pads the archive to a 10,240-byte record: after the first zero block
  // stand 10,240 - (where the entries end) - 512 bytes. Entries ending 2,048 bytes in leave 7,680 (over
  // 4,096: refused); 6,656 bytes in leave 3,072 (read).
  TempDir dir;
  struct Case {
    std::size_t file_size;
    bool read;
  } cases[] = {{1536, false}, {6144, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_size);
    // Written over in each round, so both archives hold one member named "f" and differ only in
    // where their entries end.
    testing::write_file(dir.path() / "f", testing::pattern_bytes(c.file_size));
    const auto out = dir.path() / "gnu.tar";
    ASSERT_EQ(testing::run_program({"tar", "--format=gnu", "--owner=0", "--group=0", "--numeric-owner", "-cf", "-", "f"},
                                   dir.path(), out)
                  .exit_code,
              0);
    const Bytes archive = testing::read_file(out);
    ASSERT_EQ(archive.size(), 10240u);
    const CommandError e = error_of([&] { read_tar(archive); });
    // Both outcomes concern well-formed GNU archives; what decides is only the amount of zero
    // padding after the entries.
    EXPECT_EQ(e, c.read ? kNoError : CommandError::backup_invalid_archive("unexpected trailing archive data"));
  }
}

TEST(TarCodec, AStreamCutAnywhereNeverReadsAsComplete) {
  const Bytes archive = write_tar({{"blobs/" + std::string(120, 'l'), testing::pattern_bytes(600, 1)},
                                   {"database.sqlite", testing::pattern_bytes(1500, 2)}});
  // The cuts fall in headers, in the long name, in data, in padding and in the end blocks. Even an
  // archive that lacks only its final zero byte must be refused, which is why `read_tar` has to
  // call `finish`.
  for (std::size_t cut = 0; cut < archive.size(); ++cut) {
    const std::span<const std::uint8_t> part(archive.data(), cut);
    const CommandError e = error_of([&] { read_tar(part); });
    ASSERT_EQ(e.code, "backup/invalid-archive") << "cut at " << cut << ": " << e.message;
  }
  // Short reads change nothing.
  testing::MemorySource trickle(archive, 100);
  EXPECT_EQ(read_tar(trickle).size(), 2u);
}

TEST(TarCodec, DataCutShortEndsEarlyAndTheNextHeaderIsAStructureError) {
  // The count falls short of the size (the archive reader's digest check sees it); going on is refused.
  const Bytes archive = write_tar({{"blobs/a", testing::pattern_bytes(2000, 1)}});
  // The stream holds the header and 1,500 of the 2,000 bytes of data.
  const std::span<const std::uint8_t> cut(archive.data(), 512 + 1500);
  testing::MemorySource source(cut);
  TarReader tar(source);
  ASSERT_TRUE(tar.next_header());
  std::uint8_t buf[4096];
  std::size_t total = 0;
  while (const std::size_t n = tar.read_data(buf)) total += n;
  // Short data is not an error at this level: `read_data` returns what is there and then 0, and
  // comparing the total with the header's size is left to the caller.
  EXPECT_EQ(total, 1500u);
  // The reader still has 500 bytes of data and 48 of padding to pass before a next header, and the
  // stream has ended, so it must not report a regular end of the archive.
  const CommandError e = error_of([&] { tar.next_header(); });
  EXPECT_EQ(e.code, "backup/invalid-archive");
  EXPECT_TRUE(e.message.starts_with("invalid archive structure: ")) << e.message;
}

TEST(TarCodec, WriterRefusesDataThatDoesNotMatchTheDeclaredSize) {
  testing::VectorSink sink;
  TarWriter tar(sink);
  tar.begin_member("blobs/a", 3);
  // One byte more than declared is refused as a whole and takes nothing from the member's
  // allowance: the write of 2 bytes that follows is still accepted.
  EXPECT_EQ(error_of([&] { tar.write(testing::pattern_bytes(4)); }).code, "internal");
  tar.write(testing::pattern_bytes(2));
  // Only 2 of the 3 declared bytes were written. Closing the member here would leave a header
  // whose size does not match its data, and a reader would lose its place in the archive.
  EXPECT_EQ(error_of([&] { tar.end_member(); }).code, "internal");
}

}  // namespace
}  // namespace qm::backup
