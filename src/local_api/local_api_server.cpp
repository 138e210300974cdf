#include "local_api/local_api_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/system_error_text.h"
#include "core/teardown_elsewhere.h"
#include "core/command_error.h"
#include "core/uuid.h"
#include "json/writer.h"
#include "local_api/local_api_guard.h"

namespace qm::local_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Large enough for a 16,384-byte target with ordinary headers, so that the guard judges its length; a
// longer head, or one of more fields than kMaxHeaderFields, is answered 431.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kMaxHeaderFields = 128;
// A connection must send the whole head of its next request within this time, or it is closed: an idle
// connection holds a descriptor, and any local process may open them.
constexpr std::chrono::seconds kHeadTimeout{5};
// A connection that reads no response for this long is closed.
constexpr std::chrono::seconds kWriteTimeout{30};
// Connections open at once; one accepted beyond these is closed at once, so that no local process can
// take every descriptor of the program (imports, blobs and secrets need them too).
constexpr std::size_t kMaxConnections = 64;

}  // namespace

// Where a reply's arrival is posted: the server's event loop, for as long as it exists. The loop's state
// clears it before the loop is destroyed, so a late sender never posts into a dead loop.
struct Waker {
  std::mutex mu;
  asio::io_context* loop = nullptr;
};

struct ReplySlot {
  std::mutex mu;
  bool finished = false;
  std::optional<Reply> reply;
  std::shared_ptr<Waker> waker;
  std::function<void()> on_finish;  // runs on the event loop

  void finish(std::optional<Reply> value) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      finished = true;
      reply = std::move(value);
      notify = std::move(on_finish);
    }
    if (!notify || !waker) return;
    std::lock_guard lock(waker->mu);
    if (waker->loop) asio::post(*waker->loop, std::move(notify));
  }
};

ReplySender::ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    if (slot_) slot_->finish(std::nullopt);
    slot_ = std::move(other.slot_);
  }
  return *this;
}
ReplySender::~ReplySender() {
  if (slot_) slot_->finish(std::nullopt);
}
void ReplySender::send(Reply reply) && {
  if (auto slot = std::move(slot_)) slot->finish(std::move(reply));
}

namespace {

std::optional<std::string_view> first_header(const http::request_header<>& req, std::string_view name) {
  const auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

// Reads one request head into a header of its own, counting its fields as they come: a head of too many
// fields stops at the first one over the bound (as a head over the size limit does, with the same
// error), before they are all kept. The body, when there is one, is never read. Named, not file-local,
// because a Session keeps one.
//
// It also judges the head's framing, which decides where the next request would begin. Whether the
// request has a body is read from its fields (any Transfer-Encoding, a Content-Length above 0), never from
// how far the parser got: a head whose framing the parser and another reader could take differently is
// refused, so that no byte after it is ever taken for a request.
class RequestHeadParser final : public http::basic_parser<true> {
 public:
  const http::request_header<>& head() const { return head_; }
  // The number of "Host" fields the head has (HTTP allows one).
  std::size_t host_fields() const { return host_fields_; }
  // Whether the head announces a body. The head must have been read.
  bool announces_body() const { return transfer_encoding_ || content_length().value_or(0) > 0; }

  // Why the head, whose read ended with `ec`, cannot be framed, when that is why: a folded field line, both
  // a Transfer-Encoding and a Content-Length, a Transfer-Encoding other than chunked applied once and
  // last, a Content-Length that is no single length. Other read errors are not judged here.
  std::optional<std::string_view> framing_refusal(const beast::error_code& ec) const {
    // The parser refuses a second length, or a length beside a chunked coding, at that field, which
    // therefore never reaches on_field_impl; the fields before it say which it was.
    if (ec == http::error::bad_content_length)
      return transfer_encoding_ ? kBothLengths : "Request Content-Length is invalid.";
    if (ec == http::error::bad_transfer_encoding) return content_length_field_ ? kBothLengths : kUnsupportedCoding;
    if (ec) return std::nullopt;
    if (folded_) return "Request has a folded header line.";
    if (transfer_encoding_ && content_length_field_) return kBothLengths;
    // The parser must read the codings as chunked too: it alone decides where the body ends.
    if (transfer_encoding_ && !(chunked_last_ && chunked_codings_ == 1 && chunked())) return kUnsupportedCoding;
    return std::nullopt;
  }

 private:
  static constexpr std::string_view kBothLengths = "Request has both Transfer-Encoding and Content-Length.";
  static constexpr std::string_view kUnsupportedCoding = "Request Transfer-Encoding is not supported.";

  void on_request_impl(http::verb method, beast::string_view method_str, beast::string_view target, int version,
                       beast::error_code&) override {
    if (method != http::verb::unknown) head_.method(method);
    else head_.method_string(method_str);
    head_.target(target);
    head_.version(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (++fields_ > kMaxHeaderFields) {
      ec = http::error::header_limit;
      return;
    }
    if (continues_on_next_line(name_string)) folded_ = true;
    if (name == http::field::host) ++host_fields_;
    if (name == http::field::content_length) content_length_field_ = true;
    if (name == http::field::transfer_encoding) read_codings(std::string_view(value.data(), value.size()));
    head_.insert(name, name_string, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  // Whether the field whose name this is goes on over a line break (obsolete line folding, which the
  // parser joins into one value with a space). `name` points into the parser's input, which holds the
  // whole head: after the name come the rest of its line, the line's CRLF and at least one byte more.
  static bool continues_on_next_line(beast::string_view name) {
    const char* p = name.data() + name.size();
    while (!(p[0] == '\r' && p[1] == '\n')) ++p;
    return p[2] == ' ' || p[2] == '\t';
  }

  // One Transfer-Encoding field's list of codings, after those of the fields before it.
  void read_codings(std::string_view list) {
    transfer_encoding_ = true;
    chunked_last_ = false;  // an empty list ends with no coding
    std::size_t start = 0;
    while (start <= list.size()) {
      const std::size_t comma = std::min(list.find(',', start), list.size());
      std::string_view coding = list.substr(start, comma - start);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) {
        chunked_last_ = beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked");
        if (chunked_last_) ++chunked_codings_;
      }
      start = comma + 1;
    }
  }

  http::request_header<> head_;
  std::size_t fields_ = 0;
  std::size_t host_fields_ = 0;
  bool folded_ = false;
  bool content_length_field_ = false;
  bool transfer_encoding_ = false;
  bool chunked_last_ = false;        // the last coding named so far is chunked
  std::size_t chunked_codings_ = 0;  // how many times chunked is named
};

// One connection: reads request heads one after another and answers each, keeping the connection open
// while the client asks for it and sent no body. Named, not file-local, because ServerLoop keeps them.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<ServerShared> shared, std::shared_ptr<Waker> waker)
      : stream_(std::move(socket)), wait_(stream_.get_executor()), shared_(std::move(shared)),
        waker_(std::move(waker)) {}
  ~Session() { release_request(); }

  void start() { read_next(); }

  // The server stops: the connection closes now, whatever it is doing; a write in progress is abandoned,
  // so that no client can hold the stop by not reading. An answer the stop itself gave (a waiting request
  // whose reply channel it dropped) was handed to the connection before this runs, and the reactor sends
  // what fits into the socket's buffer as the write starts, so a client that reads gets it whole before
  // the end of the stream. Event loop only.
  void abort() {
    closing_ = true;
    if (waiting_) {
      waiting_ = false;
      wait_.cancel();
      release_request();
    }
    close();
  }

 private:
  void read_next() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kHeadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (closing_) return close();
    if (ec == http::error::header_limit) {
      // The rest of the head stays unread: the answer is the last thing the connection carries.
      body_unread_ = true;
      keep_alive_ = false;
      head_request_ = false;
      return respond_error(431, error_code::local_api_invalid_input, "Request header fields too large.");
    }
    if (const auto refusal = parser_->framing_refusal(ec)) {
      // Where this request ends is in doubt, so nothing after its head is read: the answer is the last
      // thing the connection carries.
      body_unread_ = true;
      keep_alive_ = false;
      head_request_ = false;
      return respond_error(400, error_code::local_api_invalid_input, *refusal);
    }
    if (ec) return close();
    const auto& req = parser_->head();
    // The body is never read: a request that has one ends the connection after its answer.
    body_unread_ = parser_->announces_body();
    keep_alive_ = parser_->keep_alive() && !body_unread_;
    head_request_ = req.method() == http::verb::head;
    // Two Host fields name two servers; judging the first alone would let a second one through.
    if (parser_->host_fields() > 1) {
      keep_alive_ = false;
      return respond_error(400, error_code::local_api_invalid_input, "Request has more than one Host field.");
    }
    const std::string_view target(req.target().data(), req.target().size());
    const RequestHead head{std::string_view(req.method_string().data(), req.method_string().size()), target,
                           first_header(req, "host"), first_header(req, "origin"),
                           first_header(req, "authorization")};
    if (auto refusal = check_local_api_request(head, shared_->port, shared_->token_digest))
      return respond(harden_local_api_response(*refusal));
    if (!shared_->running.load()) return respond_stopped();
    if (!shared_->permits.try_acquire())
      return respond_error(429, error_code::local_api_busy, "Too many requests. Retry shortly.");
    permit_held_ = true;

    request_id_ = shared_->new_request_id ? shared_->new_request_id() : new_uuid_v4();
    slot_ = std::make_shared<ReplySlot>();
    slot_->waker = waker_;
    slot_->on_finish = [weak = weak_from_this(), slot = std::weak_ptr<ReplySlot>(slot_)] {
      if (auto self = weak.lock(); self && self->slot_ == slot.lock()) self->finish_wait();
    };
    std::optional<std::string> session;
    try {
      // The running check and the registration are one step under the lock: a stop sets `running` false
      // before it empties `pending` under the same lock, so a request either finds the record stopped or
      // is in `pending` when the stop empties it, and is answered either way.
      session = shared_->bridge.with([&](BridgeState& bridge) -> std::optional<std::string> {
        if (!shared_->running.load()) return std::nullopt;
        bridge.pending.insert_or_assign(request_id_, ReplySender(slot_));
        return bridge.session;
      });
    } catch (const CommandError&) {
      release_request();
      return respond_error(503, error_code::local_api_unavailable, "Quiremark is not ready.");
    }
    if (!session) {
      release_request();
      return respond_stopped();
    }
    entry_held_ = true;

    const auto [path, query] = split_request_target(target);
    try {
      shared_->emit(encode_local_api_request_event(
          LocalApiRequest{request_id_, std::move(*session), std::string(path), std::string(query)}));
    } catch (...) {
      release_request();
      return respond_error(503, error_code::local_api_unavailable, "Quiremark is not ready.");
    }
    stream_.expires_never();
    waiting_ = true;
    wait_.expires_after(shared_->reply_timeout);
    wait_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
      if (!wait_ec) self->finish_wait();
    });
  }

  // The request's wait ends: its reply channel finished (a reply, or the channel dropped) or its time ran
  // out, whichever comes first.
  void finish_wait() {
    if (!waiting_) return;
    waiting_ = false;
    wait_.cancel();
    bool finished = false;
    std::optional<Reply> reply;
    {
      std::lock_guard lock(slot_->mu);
      finished = slot_->finished;
      reply = std::move(slot_->reply);
    }
    if (!finished) {
      release_request();
      return respond_error(504, error_code::local_api_timeout, "Quiremark did not respond in time.");
    }
    if (!reply || !shared_->running.load()) {
      release_request();
      if (!shared_->running.load()) keep_alive_ = false;  // the server stops, and the connection with it
      return respond_error(503, error_code::local_api_unavailable, "Quiremark reloaded or stopped. Retry when ready.");
    }
    // The body is written once, measured, and sent as written; a larger one is refused whole.
    std::string body = json::write_json(reply->body);
    release_request();
    if (body.size() > kMaxReplyBodyBytes)
      return respond_error(413, error_code::local_api_too_large, "Result too large. Use a smaller page or text range.");
    respond(harden_local_api_response(reply->status, std::move(body)));
  }

  // Takes the request's entry out of `pending` (left alone when the lock is poisoned) and returns its
  // permit; safe to call more than once.
  void release_request() {
    if (entry_held_) {
      entry_held_ = false;
      try {
        shared_->bridge.with([&](BridgeState& bridge) {
          if (auto it = bridge.pending.find(request_id_); it != bridge.pending.end()) bridge.pending.erase(it);
        });
      } catch (const CommandError&) {
      }
    }
    if (permit_held_) {
      permit_held_ = false;
      shared_->permits.release();
    }
    slot_.reset();
  }

  // The connection goes with the server: the answer says so.
  void respond_stopped() {
    keep_alive_ = false;
    respond_error(503, error_code::local_api_unavailable, "Local API is stopped.");
  }

  void respond_error(unsigned status, std::string_view code, std::string_view message) {
    respond(harden_local_api_response(local_api_error_response(status, code, message)));
  }

  void respond(HardenedResponse answer) {
    if (closing_) return close();
    response_.emplace();
    response_->version(11);
    response_->result(answer.status);
    for (const auto& [name, value] : answer.headers)
      response_->set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
    const auto status_class = http::to_status_class(answer.status);
    // HTTP gives these statuses no body.
    if (status_class != http::status_class::informational && answer.status != 204 && answer.status != 304) {
      response_->body() = std::move(answer.body);
      response_->prepare_payload();
      // The answer to HEAD announces its body's length and sends none.
      if (head_request_) response_->body().clear();
    }
    response_->keep_alive(keep_alive_);
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || self->closing_) return self->close();
      if (self->body_unread_) return self->drain_and_close();
      if (!self->keep_alive_) return self->close();
      self->read_next();
    });
  }

  // A request body is never read. Closing with it unread would reset the connection and could lose the
  // answer on its way, so the rest of what the client sends is read and dropped for a moment first.
  void drain_and_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    drain_.resize(16 * 1024);
    drain_more();
  }
  void drain_more() {
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || self->closing_) return self->stream_.close();
      self->drain_more();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  asio::steady_timer wait_;
  beast::flat_buffer buffer_;
  std::optional<RequestHeadParser> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<Waker> waker_;
  bool keep_alive_ = false;
  bool body_unread_ = false;
  bool head_request_ = false;
  std::vector<char> drain_;
  bool closing_ = false;
  bool waiting_ = false;  // for the reply of request_id_
  std::string request_id_;
  std::shared_ptr<ReplySlot> slot_;
  bool entry_held_ = false;
  bool permit_held_ = false;
};

namespace {

bool transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

// The text of a listener's error: an errno in the C locale's words, as every system error text of the
// program; an error of Asio's own categories as Asio words it. (Boost's conversion to std::error_code
// keeps a category of its own, not the system one, so system_error_message would not know the errno.)
std::string listener_error_text(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return system_error_message(ec.value());
  return ec.message();
}

}  // namespace

// The server's event loop and everything on it. The loop's thread holds it as well as the task does, so
// that whichever of them lets go last destroys it, and a task ended on the loop's own thread leaves the
// loop intact until its thread is done with it. Its handlers run only on that thread, which holds it, so
// they refer to it by plain pointer (a counted one in a handler never run would keep it alive for good).
struct ServerLoop {
  explicit ServerLoop(std::shared_ptr<ServerShared> shared)
      : shared(std::move(shared)), acceptor(loop), retry(loop), waker(std::make_shared<Waker>()) {
    waker->loop = &loop;
  }
  ~ServerLoop() {
    // A reply that arrives from now on has no loop to be posted to.
    std::lock_guard lock(waker->mu);
    waker->loop = nullptr;
  }

  void bind() {
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), shared->port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw CommandError::local_api_bind("Loopback listener: " + listener_error_text(ec));
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    // A connection whose accept had completed when the stop began is closed like every other one.
    if (stopping) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (transient_accept_error(ec)) {
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec && !stopping) accept();
        });
        return;
      }
      log::error(kLocalApiLogTarget, "Local API listener failed: {}", listener_error_text(ec));
      shared->running.store(false);
      return;
    }
    std::erase_if(sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    if (sessions.size() >= kMaxConnections) {
      beast::error_code ignored;
      socket.close(ignored);
      return accept();
    }
    const auto session = std::make_shared<Session>(std::move(socket), shared, waker);
    sessions.push_back(session);
    session->start();
    accept();
  }

  // No graceful phase: the listener closes and so does every connection, busy or idle; the loop then
  // runs out of work and its thread ends.
  void stop() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    for (const auto& weak : sessions)
      if (const auto session = weak.lock()) session->abort();
    sessions.clear();
  }

  std::shared_ptr<ServerShared> shared;
  asio::io_context loop{1};
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::shared_ptr<Waker> waker;
  std::vector<std::weak_ptr<Session>> sessions;  // event loop only
  bool stopping = false;                         // event loop only
};

class ServerTask {
 public:
  explicit ServerTask(std::shared_ptr<ServerShared> shared) : state_(std::make_shared<ServerLoop>(std::move(shared))) {}

  void bind() { state_->bind(); }

  void start() {
    state_->accept();
    thread_ = std::thread([state = state_] {
      // This thread is joined when the server stops, and the server stops when the application ends, so
      // the application must never end here (app.h): a request's emit holds a handle of it for a moment.
      const TeardownElsewhere no_teardown_here;
      try {
        state->loop.run();
      } catch (const boost::system::system_error& e) {
        // Boost's own kind, no std::system_error: its what() holds its code's text in the locale's words.
        log::error(kLocalApiLogTarget, "Local API listener failed: {}",
                   with_own_words(e.what(), e.code().message(), listener_error_text(e.code())));
      } catch (const std::exception& e) {
        log::error(kLocalApiLogTarget, "Local API listener failed: {}", exception_text(e));
      }
      state->shared->running.store(false);
    });
  }

  // Aborts the task: `running` false, every waiting request's channel dropped (each is answered at once),
  // then the listener and every connection closed; returns once the loop's thread has ended, which
  // takes no longer than the handlers already running.
  ~ServerTask() {
    // Also when the owner goes without a stop (the application ends): no request waits past this point.
    state_->shared->running.store(false);
    try {
      state_->shared->bridge.with([](BridgeState& bridge) { bridge.pending.clear(); });
    } catch (const CommandError&) {
    }
    asio::post(state_->loop, [loop = state_.get()] { loop->stop(); });
    if (!thread_.joinable()) return;
    // Never joined from its own thread: the loop's state outlives this object there, held by the thread.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }

 private:
  std::shared_ptr<ServerLoop> state_;
  std::thread thread_;
};

void ServerTaskDeleter::operator()(ServerTask* task) const { delete task; }

ServerHandle spawn_local_api_server(std::shared_ptr<ServerShared> shared) {
  std::unique_ptr<ServerTask, ServerTaskDeleter> task(new ServerTask(shared));
  task->bind();
  task->start();
  return ServerHandle{std::move(task), std::move(shared)};
}

}  // namespace qm::local_api
