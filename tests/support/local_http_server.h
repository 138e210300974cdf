// A route table over the loopback test server for the updater tests: fixed answers by path, bodies sent
// in pieces so that the client sees several chunks. Serves on its own thread until destroyed.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http_server.h"

namespace qm::desktop::testing {

struct HttpRoute {
  int status = 200;
  std::string body;
  bool send_content_length = true;
};

struct SeenRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

class LocalHttpServer {
 public:
  LocalHttpServer() : server_([this](const auto& request, const auto& send) { return answer(request, send); }) {}

  void route(const std::string& path, HttpRoute r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<SeenRequest> requests() const {
    std::vector<SeenRequest> seen;
    for (const auto& r : server_.requests()) seen.push_back({r.target, r.headers});
    return seen;
  }

 private:
  std::string answer(const testing_support::LoopbackRequest& request, const std::function<void(std::string)>& send) {
    HttpRoute r{404, "not found", true};
    {
      std::lock_guard lock(mu_);
      if (auto it = routes_.find(request.target); it != routes_.end()) r = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (r.send_content_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    send(head + "\r\n");
    for (std::size_t off = 0; off < r.body.size(); off += 8192) send(r.body.substr(off, 8192));
    return {};
  }

  mutable std::mutex mu_;
  std::map<std::string, HttpRoute> routes_;
  // Last, so that it stops serving before the routes go.
  testing_support::LoopbackHttpServer server_;
};

}  // namespace qm::desktop::testing
