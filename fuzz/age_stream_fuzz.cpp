// The STREAM layer as a property: a payload sealed by our writer reads back exactly; the same file cut
// short, lengthened or with one byte changed (as the input chooses) is refused, never read as complete.
#include <cstdint>
#include <cstring>
#include <vector>

#include "backup/age_reader.h"
#include "backup/age_writer.h"
#include "core/command_error.h"
#include "fuzz_support.h"

namespace {

struct VectorSink final : qm::backup::ByteSink {
  std::vector<std::uint8_t> data;
  void write(std::span<const std::uint8_t> bytes) override { data.insert(data.end(), bytes.begin(), bytes.end()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  if (size < 6) return 0;
  // Control bytes: the edit, its position, the payload's length multiplier; the rest is the payload,
  // repeated so that several chunks occur.
  const std::uint8_t edit = data[0] % 4;
  std::uint32_t where;
  std::memcpy(&where, data + 1, 4);
  const std::size_t repeat = 1 + data[5] % 5;
  std::vector<std::uint8_t> plain;
  for (std::size_t r = 0; r < repeat; ++r) plain.insert(plain.end(), data + 6, data + size);
  if (repeat > 2) plain.resize(plain.size() + (std::size_t{where} % (3 * backup::kChunkSize)), 0x5a);

  VectorSink sink;
  {
    backup::AgeEncryptor enc(sink, "fuzzing passphrase", {backup::kScryptWorkFactor, fuzz::cheap_scrypt});
    enc.write(plain);
    enc.finish();
  }
  std::vector<std::uint8_t> file = sink.data;
  if (edit == 1) file.resize(where % file.size());                              // cut
  if (edit == 2) file[where % file.size()] ^= static_cast<std::uint8_t>(1 + (where >> 24) % 255);  // flip
  if (edit == 3) file.insert(file.end(), 1 + where % 100, static_cast<std::uint8_t>(where >> 8));  // lengthen

  fuzz::PieceSource memory(file, 1 + (where >> 16) % 70000);
  backup::BoundedSourceReader source(memory, backup::kAgeHeaderLimit);
  std::vector<std::uint8_t> out;
  try {
    backup::AgeDecryptor dec(source, "fuzzing passphrase", fuzz::cheap_scrypt);
    std::vector<std::uint8_t> buf(1 + (where >> 8) % 100000);
    while (const std::size_t n = dec.read(buf)) out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  } catch (const CommandError&) {
    if (edit == 0) __builtin_trap();  // an untouched file must read
    return 0;
  }
  if (edit != 0 || out != plain) __builtin_trap();  // an edited file read as complete, or wrong bytes
  return 0;
}
