// Single-byte text: the two legacy Windows code pages that old e-book headers are written in, decoded to
// UTF-8. Windows-1251 (Cyrillic) serves the FictionBook reader, Windows-1252 (Western) the MOBI header
// reader. Every byte gives one character, so nothing is dropped: the bytes that the published tables
// leave undefined become U+FFFD.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Bytes below 0x80 are ASCII; 0x80..0xFF follow the Windows-1251 table (0x98, undefined, is U+FFFD).
std::string decode_windows_1251(std::string_view bytes);
// Bytes below 0x80 are ASCII; 0x80..0x9F follow the Windows-1252 table (0x81, 0x8D, 0x8F, 0x90 and 0x9D,
// undefined, are U+FFFD); 0xA0..0xFF are the code points of the same value.
std::string decode_windows_1252(std::string_view bytes);

}  // namespace qm
