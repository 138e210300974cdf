/*
 * Runs one HTTP request with libcurl on a worker thread and hands first its head, then its body to
 * callbacks. curl's own callbacks parse header lines and fill a bounded buffer that the reader
 * drains; a full buffer holds curl back. The state shared between the threads sits behind one
 * mutex, which is released around each user callback so that the callback may call into the
 * transfer again. Cancelling sets a flag that stops curl, and wakes or answers whoever waits.
 */
#include "shell/plugins/http_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "core/system_error_text.h"

namespace qm::shell {
namespace {

// The static local makes curl_global_init run once even when several workers arrive together. Its
// result is kept, so after a failure each later call throws again.
void ensure_curl() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
}

std::string_view trim_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Together with a Location header this decides whether header_line holds a head back as a redirect
// still to be followed.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

}  // namespace

struct HttpTransfer::Callbacks {
  static size_t header(char* data, size_t size, size_t count, void* user) {
    static_cast<HttpTransfer*>(user)->header_line(std::string_view(data, size * count));
    return size * count;
  }
  // Returning fewer bytes than were given makes curl abort the transfer, which is how a cancel
  // stops the body.
  static size_t write(char* data, size_t size, size_t count, void* user) {
    return static_cast<HttpTransfer*>(user)->body_bytes(data, size * count) ? size * count : 0;
  }
  // A nonzero result aborts the transfer; this lets a cancel take effect even while no data flows.
  static int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<HttpTransfer*>(user)->cancelled() ? 1 : 0;
  }
};

HttpTransfer::HttpTransfer(HttpRequestSpec request) : request_(std::move(request)) {}

HttpTransfer::~HttpTransfer() = default;

bool HttpTransfer::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void HttpTransfer::run(HeadCallback on_head) {
  {
    std::unique_lock lock(mu_);
    on_head_ = std::move(on_head);
    // A cancel that came before run found no callback to answer, so it is answered here.
    if (cancelled_) {
      done_ = true;
      fire_head_locked(lock, std::unexpected(std::string(kRequestCancelled)));
      return;
    }
  }
  try {
    ensure_curl();
  } catch (const std::exception& e) {
    finish(exception_text(e));
    return;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    finish(std::string("out of memory"));
    return;
  }
  CURL* c = curl.get();
  curl_ = c;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for timeouts, since those act on the whole process while several
  // workers run.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, request_.url.c_str());
  // Only http and https, for the request and for every redirect it follows.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // header_line repeats this default of 10. The two must agree on whether redirects are followed,
  // or a redirect could be reported as the final head.
  const std::uint32_t max_redirects = request_.max_redirections.value_or(10);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
  if (request_.connect_timeout_ms) {
    // Clamped because long may have only 32 bits: 5000000000 becomes 2147483647 ms.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<std::uint64_t>(*request_.connect_timeout_ms, 0x7fffffff)));
  }

  if (request_.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request_.method != "GET" || request_.body) {
    // A body makes curl default to POST, so a GET that carries one must be named as well.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  if (request_.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
    // curl does not copy the body, so request_ must keep it through the transfer. An empty vector
    // may give a null pointer, which would make curl ask its read callback for data; the empty
    // text keeps the body empty.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request_.body->empty() ? "" : reinterpret_cast<const char*>(request_.body->data()));
  }

  curl_slist* list = nullptr;
  bool has_expect = false;
  for (const auto& [name, value] : request_.headers) {
    if (iequals(name, "expect")) has_expect = true;
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip unless the page asked for it.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Callbacks::header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Callbacks::write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  // curl calls the progress function only when this is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Callbacks::progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);

  // curl words the errno of a failed connection, send or receive into its error buffer with strerror, in
  // the thread's locale.
  const CURLcode rc = [&] {
    const CMessagesScope c_messages;
    return curl_easy_perform(c);
  }();
  curl_ = nullptr;
  if (rc == CURLE_OK) {
    finish(std::nullopt);
  } else {
    const std::string detail = errbuf[0] != '\0' ? std::string(trim_line_end(errbuf)) : curl_easy_strerror(rc);
    finish(detail);
  }
}

void HttpTransfer::header_line(std::string_view raw) {
  std::unique_lock lock(mu_);
  if (head_sent_) return;  // trailers of a chunked body
  const std::string_view line = trim_line_end(raw);
  if (line.starts_with("HTTP/")) {
    // A new response (the first, an interim one, or the target of a redirect) starts over.
    head_ = HttpResponseHead{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 404 Not Found", rest is "404 Not Found" and sp2 is 3, giving status 404 and
      // the text "Not Found". Without a second space the whole rest is the code.
      std::string_view rest = line.substr(sp + 1);
      const auto sp2 = rest.find(' ');
      const std::string_view code = rest.substr(0, sp2);
      long status = 0;
      std::from_chars(code.data(), code.data() + code.size(), status);
      head_.status = status;
      if (sp2 != std::string_view::npos) head_.status_text = std::string(rest.substr(sp2 + 1));
    }
    return;
  }
  if (line.empty()) {
    const long status = head_.status;
    if (status >= 100 && status < 200 && status != 101) return;  // interim; the real response follows
    // A redirect that curl follows is held back. If curl gives up on it, for example past the
    // limit, finish reports the error instead.
    const bool follows = request_.max_redirections.value_or(10) > 0 && is_redirect_status(status) &&
                         std::ranges::any_of(head_.headers, [](const auto& h) { return iequals(h.first, "location"); });
    if (follows) return;
    char* effective = nullptr;
    if (curl_ != nullptr && curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
      head_.url = effective;
    }
    fire_head_locked(lock, head_);
    return;
  }
  // A line that begins with a blank continues the previous value: "X-A: one" followed by an
  // indented "two" gives "one two".
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    head_.headers.back().second += " ";
    head_.headers.back().second += trim_blanks(line);
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  // Repeated names stay separate pairs in the order received.
  head_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
}

bool HttpTransfer::body_bytes(const char* data, std::size_t size) {
  std::unique_lock lock(mu_);
  if (cancelled_) return false;
  if (!head_sent_) {
    // Body bytes without a blank line before them: the head is whatever came.
    if (curl_ != nullptr) {
      char* effective = nullptr;
      if (curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        head_.url = effective;
      }
    }
    fire_head_locked(lock, head_);
    // The callback ran without the lock and may have cancelled.
    if (cancelled_) return false;
  }
  // Blocks the worker, and with it curl's reading, until the reader catches up. The limit is
  // tested before the piece is added, so the buffer may exceed it by one piece.
  space_.wait(lock, [&] { return cancelled_ || buffer_.size() - buffer_pos_ < kBodyBufferLimit; });
  if (cancelled_) return false;
  if (buffer_pos_ > 0 && buffer_pos_ == buffer_.size()) {
    buffer_.clear();
    buffer_pos_ = 0;
  }
  buffer_.insert(buffer_.end(), reinterpret_cast<const std::uint8_t*>(data),
                 reinterpret_cast<const std::uint8_t*>(data) + size);
  serve_read_locked(lock);
  return true;
}

// A cancel wins over curl's own error, which would only describe the abort; otherwise the wording
// depends on whether the head was already out.
void HttpTransfer::finish(std::optional<std::string> error) {
  std::unique_lock lock(mu_);
  done_ = true;
  if (cancelled_) {
    error_ = std::string(kRequestCancelled);
  } else if (error) {
    error_ = head_sent_ ? fmt::format("error reading response body: {}", *error)
                        : fmt::format("error sending request for url ({}): {}", request_.url, *error);
  }
  if (!head_sent_) {
    if (error_) {
      fire_head_locked(lock, std::unexpected(*error_));
    } else {
      fire_head_locked(lock, head_);
    }
  }
  serve_read_locked(lock);
}

void HttpTransfer::cancel() {
  std::unique_lock lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  space_.notify_all();
  // An empty on_head_ means run has not stored its callback yet; firing now would mark the head as
  // sent, and run could then report nothing.
  if (!head_sent_ && on_head_) fire_head_locked(lock, std::unexpected(std::string(kRequestCancelled)));
  serve_read_locked(lock);
}

// Enters and returns with the lock held but drops it during the callback, so callers must recheck
// the state afterwards. head_sent_ is set before that, so the head is delivered at most once.
void HttpTransfer::fire_head_locked(std::unique_lock<std::mutex>& lock,
                                    std::expected<HttpResponseHead, std::string> head) {
  if (head_sent_) return;
  head_sent_ = true;
  HeadCallback callback = std::move(on_head_);
  on_head_ = nullptr;
  if (!callback) return;
  lock.unlock();
  callback(std::move(head));
  lock.lock();
}

// One read may wait at a time; a second is refused at once and the first keeps waiting.
void HttpTransfer::read(ChunkCallback on_chunk) {
  std::unique_lock lock(mu_);
  if (pending_read_) {
    lock.unlock();
    on_chunk(std::unexpected(std::string("a read of this body is already in progress")));
    return;
  }
  pending_read_ = std::move(on_chunk);
  serve_read_locked(lock);
}

// Buffered bytes go out first, so data received before an error or a cancel is still delivered
// ahead of it. With 5 bytes buffered and a larger chunk limit, the answer is those 5 bytes and a
// 0.
void HttpTransfer::serve_read_locked(std::unique_lock<std::mutex>& lock) {
  if (!pending_read_) return;
  std::expected<BodyChunk, std::string> answer;
  const std::size_t available = buffer_.size() - buffer_pos_;
  if (available > 0) {
    const std::size_t n = std::min(available, kBodyChunkLimit);
    BodyChunk chunk(buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_pos_),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_pos_ + n));
    chunk.push_back(0);
    buffer_pos_ += n;
    if (buffer_pos_ == buffer_.size()) {
      buffer_.clear();
      buffer_pos_ = 0;
    }
    space_.notify_all();
    answer = std::move(chunk);
  } else if (cancelled_) {
    answer = std::unexpected(std::string(kRequestCancelled));
  } else if (error_) {
    answer = std::unexpected(*error_);
  } else if (done_) {
    end_delivered_ = true;
    answer = BodyChunk{1};
  } else {
    return;  // the worker answers when data comes
  }
  ChunkCallback callback = std::move(pending_read_);
  // Emptied before the callback runs, so that the callback may start the next read.
  pending_read_ = nullptr;
  lock.unlock();
  callback(std::move(answer));
  lock.lock();
}

HttpWorkers::~HttpWorkers() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // All transfers are cancelled before the first join, so they wind down together instead of one
  // after another.
  for (auto& w : workers) {
    if (auto transfer = w.transfer.lock()) transfer->cancel();
  }
  for (auto& w : workers) {
    if (!w.thread.joinable()) continue;
    // The last handle of the application may be dropped on a worker itself.
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
}

void HttpWorkers::start(std::shared_ptr<HttpTransfer> transfer, HttpTransfer::HeadCallback on_head) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // splice moves the node into the other list, so the successor is fetched first.
      auto next = std::next(it);
      if (it->finished->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Worker& w = workers_.emplace_back(Worker{transfer, {}, flag});
    // The thread owns the transfer through its capture, while the list holds it weakly. If run
    // throws, cancel answers a head or read still waiting. The flag is set last, so a flagged
    // thread has almost ended and joining it is short.
    w.thread = std::thread([transfer, flag, on_head = std::move(on_head)]() mutable {
      try {
        transfer->run(std::move(on_head));
      } catch (const std::exception& e) {
        log::error("quire_mark_desktop_lib", "an HTTP transfer failed: {}", exception_text(e));
        transfer->cancel();
      }
      flag->store(true);
    });
  }
  // Joined after mu_ is released, so the lock is not held while waiting.
  for (auto& w : finished) {
    if (w.thread.joinable()) w.thread.join();
  }
}

}  // namespace qm::shell
