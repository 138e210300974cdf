// HttpTransfer: one HTTP request of the page's fetch API carried out by libcurl on a worker thread, with
// its response head handed over once and its body handed out in chunks as the page asks for them.
// Requests and redirects are limited to http and https; certificates and host names are always checked;
// no proxy is taken from the page (only the process environment's, as for any program).
//
// The body is buffered up to kBodyBufferLimit bytes; beyond that the worker waits for the page to read, so
// a page that reads slowly slows the download instead of filling memory. cancel() stops the transfer from
// any thread: a head or read still outstanding is answered "Request cancelled".
//
// Thread-safe. Workers are started and joined by HttpWorkers, which must outlive its transfers' threads
// (the HTTP plugin owns it; its destructor cancels and joins whatever still runs).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/invoke.h"

namespace qm::shell {

struct HttpRequestSpec {
  std::string method;  // an HTTP token
  std::string url;     // absolute http or https URL, already checked against the command's scope
  Headers headers;     // checked: token names, values without CR, LF or NUL
  std::optional<Bytes> body;
  std::optional<std::uint32_t> max_redirections;  // 0: redirects are not followed; none: up to 10
  std::optional<std::uint64_t> connect_timeout_ms;
};

struct HttpResponseHead {
  long status = 0;
  std::string status_text;  // the reason phrase of the status line (HTTP/2 has none: empty)
  std::string url;          // after redirects
  Headers headers;          // of the final response, in the order received
};

// One answer of a body read: the bytes followed by marker 0, or the single marker byte 1 at the end.
using BodyChunk = Bytes;

inline constexpr std::size_t kBodyBufferLimit = 1 << 20;
inline constexpr std::size_t kBodyChunkLimit = 256 * 1024;
inline constexpr std::string_view kRequestCancelled = "Request cancelled";

class HttpTransfer : public std::enable_shared_from_this<HttpTransfer> {
 public:
  using HeadCallback = std::function<void(std::expected<HttpResponseHead, std::string>)>;
  using ChunkCallback = std::function<void(std::expected<BodyChunk, std::string>)>;

  explicit HttpTransfer(HttpRequestSpec request);
  ~HttpTransfer();

  // Runs the transfer on the calling (worker) thread; `on_head` is called exactly once, from that thread
  // or from cancel(). Called once.
  void run(HeadCallback on_head);
  // Asks for the next chunk: `on_chunk` is called exactly once, at once when data (or the end, or a
  // failure) is there, else from the worker when it comes. One read at a time.
  void read(ChunkCallback on_chunk);
  void cancel();
  bool cancelled() const;

  // For the curl callbacks.
  struct Callbacks;

 private:
  void header_line(std::string_view line);
  bool body_bytes(const char* data, std::size_t size);  // false: abort the transfer
  void finish(std::optional<std::string> error);
  void fire_head_locked(std::unique_lock<std::mutex>& lock, std::expected<HttpResponseHead, std::string> head);
  void serve_read_locked(std::unique_lock<std::mutex>& lock);

  HttpRequestSpec request_;
  void* curl_ = nullptr;  // CURL*, only touched by the worker

  mutable std::mutex mu_;
  std::condition_variable space_;
  bool cancelled_ = false;
  bool head_sent_ = false;
  HeadCallback on_head_;
  HttpResponseHead head_;  // being collected
  Bytes buffer_;
  std::size_t buffer_pos_ = 0;
  bool done_ = false;
  bool end_delivered_ = false;
  std::optional<std::string> error_;
  ChunkCallback pending_read_;
};

// Starts transfers on threads of their own and joins them: finished threads when the next one starts,
// all remaining ones (after cancelling their transfers) in the destructor. Thread-safe.
class HttpWorkers {
 public:
  HttpWorkers() = default;
  ~HttpWorkers();
  HttpWorkers(const HttpWorkers&) = delete;
  HttpWorkers& operator=(const HttpWorkers&) = delete;

  void start(std::shared_ptr<HttpTransfer> transfer, HttpTransfer::HeadCallback on_head);

 private:
  struct Worker {
    std::weak_ptr<HttpTransfer> transfer;  // the thread holds it while it runs
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace qm::shell
