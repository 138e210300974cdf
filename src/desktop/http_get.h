// A blocking HTTP GET over libcurl for the updater: the release manifest and the package download. TLS
// is verified against the system's default certificate store; redirects are followed within the allowed
// protocols (HTTPS only unless the caller allows more, which only tests on the loopback do). Each call
// owns its own handle, so calls may run on several threads at once. Failures of the transfer itself
// throw HttpError with curl's description; an HTTP status is reported, not thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpGetOptions {
  std::string accept;                    // the Accept header
  std::string protocols = "https";       // curl's protocol list for the request and its redirects
  std::optional<std::size_t> max_body;   // a longer body fails the transfer
};

// Called for every received chunk of a successful (2xx) response with the chunk's length and the size
// from "Content-Length" (nothing when absent or not a decimal number).
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

struct HttpGetResult {
  long status = 0;                            // of the final response
  std::optional<std::uint64_t> content_length;
  std::vector<std::uint8_t> body;             // empty unless the status is 2xx
};

HttpGetResult http_get(const std::string& url, const HttpGetOptions& options, const ChunkCallback& on_chunk = {});

}  // namespace qm::desktop
