// Any bytes as an age file: the reader must answer with a CommandError or the payload, never crash, and
// never read past the header ceiling while the header is open.
#include <cstdint>
#include <vector>

#include "backup/age_reader.h"
#include "core/command_error.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  fuzz::PieceSource file(std::span(data, size), size > 0 ? 1 + data[0] * 97 : 1);
  backup::BoundedSourceReader source(file, backup::kAgeHeaderLimit);
  try {
    backup::AgeDecryptor dec(source, "fuzzing passphrase", fuzz::cheap_scrypt);
    std::vector<std::uint8_t> buf(70000);
    while (dec.read(buf) > 0) {
    }
  } catch (const CommandError&) {
    if (source.consumed() > backup::kArchiveSourceLimit) __builtin_trap();
  }
  return 0;
}
