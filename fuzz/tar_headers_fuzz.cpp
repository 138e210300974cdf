// Any bytes as the decrypted tar stream: the reader walks headers, long names, data and the trailing
// check as the archive reader does, and must answer with a CommandError or the entries, never crash,
// never allocate from a size it has not bounded.
#include <cstdint>
#include <optional>
#include <string>

#include "backup/tar_reader.h"
#include "core/command_error.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  fuzz::PieceSource stream(std::span(data, size), size > 0 ? 1 + data[size - 1] * 13 : 1);
  backup::TarReader tar(stream);
  try {
    std::uint8_t buf[4096];
    while (auto header = tar.next_header()) {
      if (header->type == backup::kTarTypeLongName) {
        const std::string name = tar.read_long_name();
        if (name.size() > backup::kMaxLongNameSize) __builtin_trap();
        continue;
      }
      std::uint64_t total = 0;
      while (const std::size_t n = tar.read_data(buf)) total += n;
      if (total > header->size) __builtin_trap();
    }
    tar.finish();
  } catch (const CommandError&) {
  }
  return 0;
}
