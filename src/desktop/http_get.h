// A blocking HTTP GET over libcurl for the updater: the release manifest and the package download. TLS
// is verified against the system's default certificate store; redirects are followed within the allowed
// protocols (HTTPS only unless the caller allows more, which only tests on the loopback do). Each call
// owns its own handle, so calls may run on several threads at once. Failures of the transfer itself
// throw HttpError with curl's description (a refused header or an expired timeout too); an HTTP status is
// reported, not thrown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::desktop {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Request headers as [name, value] pairs, sent in order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpGetOptions {
  std::string accept;                    // the Accept header, unless `headers` names one
  std::string protocols = "https";       // curl's protocol list for the request and its redirects
  std::optional<std::size_t> max_body;   // a longer body fails the transfer
  HttpHeaders headers = {};              // more headers; each must pass header_refusal
  std::optional<std::chrono::milliseconds> timeout = {};  // for the whole transfer, redirects included
  std::optional<std::string> proxy = {};  // the proxy's URL ("http://host:port", "socks5://host")
};

// Why a header cannot be sent, or nothing when it can: the name must be an HTTP token (letters, digits and
// !#$%&'*+-.^_`|~), and neither name nor value may hold CR, LF or NUL, which would end the header early and
// let the rest pass as headers of its own (or end the request).
std::optional<std::string> header_refusal(std::string_view name, std::string_view value);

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
