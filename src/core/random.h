// Random bytes from the operating system (getrandom). Thread-safe; never returns weak bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm {

// Fills the span; throws CommandError "internal" if the system cannot provide randomness.
void random_bytes(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);
// `count` characters drawn evenly from the ASCII letters and digits (the random part of temporary names).
std::string random_alphanumeric(std::size_t count);
// The letter or digit a byte stands for: its value modulo 62 in A-Z, a-z, 0-9, the alphabet
// random_alphanumeric draws from.
char alphanumeric_of(std::uint8_t byte);

}  // namespace qm
