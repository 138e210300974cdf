// A small HTTP/1.1 server on 127.0.0.1 for the tests of HTTP clients: each connection carries one request,
// which a handler answers with the raw response text (status line, headers and body, exactly as sent).
// The request's method, target, headers and body are recorded. Serves on its own thread until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing_support {

struct LoopbackRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class LoopbackHttpServer {
 public:
  // The handler returns the whole response; `send` lets it also write pieces itself (slow bodies).
  using Handler = std::function<std::string(const LoopbackRequest& request, const std::function<void(std::string)>& send)>;

  // The port in `addr` stays zero, which lets the kernel pick a free one, so servers in parallel
  // tests do not collide. The thread starts last, once the socket listens and `port_` is known, so
  // a client may connect as soon as the constructor returns.
  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close, because serve() polls `fd_` until it sees `stop_`. Closed
  // earlier, the descriptor number could be reused while the thread still waits on it. A request
  // in progress is finished first.
  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<LoopbackRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait ends after 20 ms without a client, so that `stop_` is checked again and the
      // destructor is not held up by an idle server.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // Runs on the server's one thread, so a handler that blocks keeps later connections waiting in
  // the listen queue.
  void handle(int c) {
    // A client that goes silent makes recv fail after five seconds instead of blocking the thread,
    // and the destructor's join with it.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    LoopbackRequest seen;
    const auto head_end = req.find("\r\n\r\n");
    const auto line_end = req.find("\r\n");
    const std::string first = req.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    seen.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from 4,
    // "/a".
    seen.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    // The last header line ends at `head_end`, so `pos` then passes it and the loop stops. A
    // request without headers never enters it.
    while (pos < head_end) {
      const auto e = req.find("\r\n", pos);
      const std::string h = req.substr(pos, e - pos);
      const auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto v = h.find_first_not_of(' ', colon + 1);
        seen.headers[name] = v == std::string::npos ? "" : h.substr(v);
      }
      pos = e + 2;
    }
    // The reads above may have taken in the start of the body along with the head. With a
    // Content-Length of 10 and 4 bytes here already, the loop below waits for 6 more.
    seen.body = req.substr(head_end + 4);
    if (auto it = seen.headers.find("content-length"); it != seen.headers.end()) {
      const std::size_t want = std::stoul(it->second);
      while (seen.body.size() < want) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        seen.body.append(buf, static_cast<std::size_t>(n));
      }
    }
    {
      // Recorded before the handler answers, so a client that has its response finds the request
      // in requests(). The lock is released first, which lets a handler call requests() itself.
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    const auto send = [c](const std::string& s) { send_all(c, s); };
    // Pieces the handler writes through `send` go out before its return value. An empty return
    // adds nothing.
    send_all(c, handler_(seen, send));
    ::shutdown(c, SHUT_WR);
    // Let the client read everything before the socket closes.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }

  static void send_all(int c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a write to a client that has gone into an error return, where SIGPIPE
      // would by default end the test program. A partial send continues from `off`.
      const ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<LoopbackRequest> seen_;
  std::thread thread_;
};

}  // namespace qm::testing_support
