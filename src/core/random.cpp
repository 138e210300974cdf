/*
 * Everything here draws on one loop around getrandom, so a failure to get randomness surfaces as
 * its exception rather than as a short result.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <string_view>

#include "core/command_error.h"

namespace qm {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    // One call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at `done`.
    if (n < 0) {
      if (errno == EINTR) continue;
      throw map_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  random_bytes(out);
  return out;
}

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
}  // namespace

// Even only for bytes below 248: 248 to 255 would map to A to H again.
char alphanumeric_of(std::uint8_t byte) { return kAlphabet[byte % kAlphabet.size()]; }

std::string random_alphanumeric(std::size_t count) {
  // 62 does not divide 256: bytes of 248 and above are drawn again, so that every character is as likely.
  constexpr std::uint8_t kCutoff = 248;
  std::string out;
  out.reserve(count);
  std::uint8_t pool[32];
  while (out.size() < count) {
    random_bytes(pool);
    for (const std::uint8_t b : pool) {
      if (b >= kCutoff) continue;
      out.push_back(alphanumeric_of(b));
      // Leaves the rest of the pool unused once the text is complete.
      if (out.size() == count) break;
    }
  }
  return out;
}

}  // namespace qm
