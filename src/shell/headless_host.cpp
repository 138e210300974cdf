#include "shell/headless_host.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <ostream>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/command_error.h"
#include "core/log.h"
#include "json/decode_error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "shell/app.h"
#include "shell/fatal.h"
#include "shell/process_signals.h"
#include "shell/response_header_rules.h"
#include "shell/web_assets.h"
#include "core/url.h"
#include "core/system_error_text.h"

namespace qm::shell {

namespace {
constexpr std::string_view kTarget = "quire_mark_desktop_lib::headless";

// A request member that must be a JSON string when present.
std::optional<std::string> string_member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(fmt::format("\"{}\" must be a string", key));
  return it->get<std::string>();
}

Headers headers_member(const nlohmann::json& o) {
  Headers out;
  auto it = o.find("headers");
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_object()) throw std::invalid_argument("\"headers\" must be an object");
  for (auto& [name, value] : it->items()) {
    if (!value.is_string()) throw std::invalid_argument("header values must be strings");
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

// A request line read member by member. "id" is kept as JSON text for the reply as soon as it is read, so
// that a line failing further on can still be answered; "bodyBase64" is kept as a view of its text in the
// line (copied only when it holds escapes), so that the body is decoded straight from the line's bytes;
// every other member is a JSON value. A member repeated in the line keeps its last value.
struct RequestLine {
  std::optional<std::string> id_json;
  nlohmann::json members = nlohmann::json::object();
  std::optional<std::string_view> body_text;
  std::string unescaped_body;
};

// Reads `line` into `out`; throws DecodeError for text that is not JSON and std::invalid_argument for
// JSON that is not an object. `out.id_json` is set whenever the id was read before the failure.
void read_request_line(std::string_view line, RequestLine& out) {
  json::Reader r(line);
  if (r.peek_value_start() != '{') {
    r.skip_value();
    r.finish();
    throw std::invalid_argument("a request must be a JSON object");
  }
  r.begin_nested();
  for (bool first = true; r.next_key(first);) {
    const std::string key(r.key());
    r.object_colon();
    if (key == "id") {
      out.id_json = json::write_json(r.read_value<nlohmann::json>());
    } else if (key == "bodyBase64" && r.peek_value_start() == '"') {
      const std::string_view text = r.parse_string();
      if (text.data() >= line.data() && text.data() + text.size() <= line.data() + line.size()) {
        out.body_text = text;
      } else {
        out.unescaped_body.assign(text);
        out.body_text = out.unescaped_body;
      }
      out.members.erase(key);
    } else {
      if (key == "bodyBase64") out.body_text.reset();
      out.members[key] = r.read_value<nlohmann::json>();
    }
  }
  r.end_map();
  r.end_nested();
  r.finish();
}

// A long body is decoded in pieces of this many symbols (a multiple of 4 and of the page size).
constexpr std::size_t kBodyDecodePiece = std::size_t{16} << 20;

// Gives the whole pages inside `size` bytes at `data` back to the system: their bytes read as zeros
// afterwards. Only for bytes that are not read again (the text of a line read whole, the bytes of a reply
// already encoded).
void release_pages(const void* data, std::size_t size) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);  // only a hint
}

// The bytes of a body text. A long one is decoded piece by piece, and each piece's pages go back to the
// system once decoded, so the line and its bytes are never resident whole at once: an upload of a few
// hundred megabytes costs about its line, not its line and its bytes.
std::optional<Bytes> decode_body_text(std::string_view text) {
  if (text.size() <= kBodyDecodePiece) return base64_decode(text);
  const std::optional<std::size_t> size = base64_decoded_size(text);
  if (!size) return std::nullopt;
  // Room for the whole, but pages only for the pieces decoded so far.
  Bytes out;
  out.reserve(*size);
  for (std::size_t at = 0; at < text.size(); at += kBodyDecodePiece) {
    const std::string_view piece = text.substr(at, kBodyDecodePiece);
    const bool last = at + piece.size() == text.size();
    const std::size_t bytes = last ? *size - out.size() : piece.size() / 4 * 3;
    const std::size_t start = out.size();
    out.resize(start + bytes);
    if (!base64_decode_into(piece, std::span(out).subspan(start))) return std::nullopt;
    release_pages(piece.data(), piece.size());
  }
  return out;
}

// The decoded "bodyBase64", when the line has a string there (a value of another type is refused). The
// line's text of the body is not read again afterwards (its pages may have been given back).
std::optional<Bytes> body_member(const RequestLine& request) {
  if (!request.body_text) {
    string_member(request.members, "bodyBase64");  // refuses a non-string
    return std::nullopt;
  }
  auto bytes = decode_body_text(*request.body_text);
  if (!bytes) throw std::invalid_argument("\"bodyBase64\" is not valid Base64");
  return std::move(*bytes);
}

// A long reply's bytes are encoded in pieces of this many bytes (a multiple of 3 and of the page size).
constexpr std::size_t kReplyEncodePiece = std::size_t{12} << 20;

// Appends the Base64 of `bytes` to `line` as a JSON string (its symbols need no escaping), growing it once,
// with room for the `closing` bytes the caller adds after it. The bytes are the line's to let go of: each
// piece's pages go back to the system once it is encoded, so a reply of a few hundred megabytes costs
// about its line, not its line and its bytes.
void append_base64_string(std::string& line, Bytes bytes, std::size_t closing) {
  const std::size_t encoded = base64_encoded_size(bytes.size());
  line.reserve(line.size() + encoded + 2 + closing);
  line += '"';
  for (std::size_t at = 0; at < bytes.size(); at += kReplyEncodePiece) {
    const auto piece = std::span<const std::uint8_t>(bytes).subspan(at, std::min(kReplyEncodePiece, bytes.size() - at));
    const std::size_t start = line.size();
    line.resize(start + base64_encoded_size(piece.size()));
    base64_encode_into(piece, std::span(line).subspan(start));
    if (bytes.size() > kReplyEncodePiece) release_pages(piece.data(), piece.size());
  }
  line += '"';
}

// The line that answers the call `id_json` of `cmd`; a reply whose text is not valid UTF-8 goes as
// non_utf8_reply_replacement puts it (a result refused as "internal", a rejection's message mended; both
// logged), never as bytes the peer cannot read. The reply is the line's: raw bytes go as they are encoded.
std::string reply_line(const std::string& id_json, std::string_view cmd, Reply given) {
  std::optional<Reply> replaced = non_utf8_reply_replacement(cmd, given);
  Reply& reply = replaced ? *replaced : given;
  std::string line = "{\"id\":" + id_json;
  if (const auto* ok = std::get_if<OkJson>(&reply)) {
    // A reply may be tens of megabytes (a large library): it is copied into the line once, never through
    // a temporary or a growing buffer.
    constexpr std::string_view kOk = ",\"ok\":";
    line.reserve(line.size() + kOk.size() + ok->json.size() + 1);
    line += kOk;
    line += ok->json;
  } else if (auto* bytes = std::get_if<OkBytes>(&reply)) {
    line += ",\"okBase64\":";
    append_base64_string(line, std::move(bytes->bytes), 1);
  } else {
    line += ",\"error\":" + rejection_json(reply);
  }
  line += '}';
  return line;
}

// The line of a scheme response; its body goes as it is encoded, as a reply's bytes do.
std::string response_line(const std::string& id_json, SchemeResponse r) {
  std::string line = "{\"id\":" + id_json + ",\"response\":{\"status\":" + std::to_string(r.status) +
                     ",\"headers\":[";
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    if (i) line += ',';
    line += '[';
    json::append_escaped_string(line, r.headers[i].first);
    line += ',';
    json::append_escaped_string(line, r.headers[i].second);
    line += ']';
  }
  line += "],\"bodyBase64\":";
  append_base64_string(line, std::move(r.body), 2);
  line += "}}";
  return line;
}

// A buffer of the line reader. From kMappedMinimum on it is a mapping of its own marked for huge pages,
// so that filling it costs a page fault per 2 MiB rather than per 4 KiB (faults are dear on some virtual
// machines); smaller ones come from the heap. Its bytes are never written before the reader fills them.
class ReadBuffer {
 public:
  static constexpr std::size_t kMappedMinimum = std::size_t{2} << 20;

  ReadBuffer() = default;
  explicit ReadBuffer(std::size_t capacity) : capacity_(capacity) {
    if (capacity >= kMappedMinimum) {
      void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        (void)::madvise(p, capacity, MADV_HUGEPAGE);  // only a hint
        data_ = static_cast<char*>(p);
        mapped_ = true;
        return;
      }
    }
    data_ = new char[capacity];
  }
  ~ReadBuffer() { release(); }
  ReadBuffer(ReadBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  ReadBuffer& operator=(ReadBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Grows to `capacity`, keeping the first `used` bytes. A mapping is moved whole by the kernel, so a
  // long line is neither copied nor resident twice while it grows; a heap buffer is copied.
  void grow(std::size_t capacity, std::size_t used) {
    if (mapped_) {
      void* p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
      if (p != MAP_FAILED) {
        (void)::madvise(p, capacity, MADV_HUGEPAGE);  // only a hint
        data_ = static_cast<char*>(p);
        capacity_ = capacity;
        return;
      }
    }
    ReadBuffer bigger(capacity);
    if (used > 0) std::memcpy(bigger.data(), data_, used);
    *this = std::move(bigger);
  }

 private:
  void release() {
    if (mapped_)
      ::munmap(data_, capacity_);
    else
      delete[] data_;
    data_ = nullptr;
  }

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

// The large buffers that long lines were handed out in, given back once their lines have been handled
// and taken again by the reader, so that a run of long lines (the chunks of an upload) fills the same
// few buffers instead of fresh memory. Shared by the reader thread and the tasks that hold its lines.
class SpareBuffers {
 public:
  // A spare of exactly this capacity, or a new buffer.
  ReadBuffer take(std::size_t capacity) {
    {
      std::lock_guard lock(mu_);
      for (auto it = spares_.begin(); it != spares_.end(); ++it) {
        if (it->capacity() != capacity) continue;
        ReadBuffer spare = std::move(*it);
        spares_.erase(it);
        return spare;
      }
    }
    return ReadBuffer(capacity);
  }
  // Keeps the buffer for reuse (a few at most; the rest are freed).
  void give_back(ReadBuffer buffer) {
    std::lock_guard lock(mu_);
    if (spares_.size() < kKept) spares_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kKept = 2;
  std::mutex mu_;
  std::vector<ReadBuffer> spares_;
};

// One request line as the reader hands it to its task: the bytes, without the line end. A line handed
// out in a whole buffer of the reader gives that buffer back when it goes.
struct LineBytes {
  ReadBuffer bytes;
  std::size_t size = 0;
  std::shared_ptr<SpareBuffers> spares;  // set for a whole buffer

  LineBytes(ReadBuffer b, std::size_t n, std::shared_ptr<SpareBuffers> s = nullptr)
      : bytes(std::move(b)), size(n), spares(std::move(s)) {}
  LineBytes(LineBytes&&) = default;
  LineBytes& operator=(LineBytes&&) = delete;
  ~LineBytes() {
    if (spares && bytes.data() != nullptr) spares->give_back(std::move(bytes));
  }
  std::string_view view() const { return {bytes.data(), size}; }
};

// Splits the input into lines in one buffer: bytes are read straight into its free end and line ends are
// found with memchr. A line that begins the buffer and fills much of it is handed out as the buffer
// itself, and a buffer of the same size (a spare given back by an earlier such line, or a new one) takes
// the bytes after it, so a long line is never copied once it is read; short lines are copied out. The
// buffer grows (by doubling) only while one line is longer than it, and shrinks back to its first capacity
// once a line of more than 64 MiB is handed out; its free part is never written before read() fills it.
class LineReader {
 public:
  explicit LineReader(json::ByteSource& in) : in_(in), spares_(std::make_shared<SpareBuffers>()) {}

  // The lines whole in the buffer and not handed out yet (the last may lack its line end once the input
  // has ended); empty lines, which are no requests, are not counted.
  std::size_t whole_lines() const {
    std::size_t n = 0;
    for (std::size_t at = begin_; at < end_;) {
      const void* nl = std::memchr(buf_.data() + at, '\n', end_ - at);
      if (nl == nullptr && !eof_) break;
      const std::size_t line_end =
          nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) : end_;
      if (line_end > at) ++n;
      at = line_end + 1;
    }
    return n;
  }

  // The next line (the last one may lack its line end), or nothing at the end of the input.
  std::optional<LineBytes> next() {
    for (;;) {
      // Only bytes not yet scanned are searched: before the first read the buffer has no storage, and
      // memchr must not be handed a null pointer even for no bytes.
      if (scanned_ < end_) {
        if (const void* nl = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
          const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
          return take(at, at + 1);
        }
        scanned_ = end_;
      }
      if (eof_) {
        if (begin_ == end_) return std::nullopt;
        return take(end_, end_);
      }
      make_room();
      const std::size_t n = in_.read_some(buf_.data() + end_, buf_.capacity() - end_);
      if (n == 0) eof_ = true;
      end_ += n;
    }
  }

 private:
  // The buffer's first capacity; and the length from which a line handed out leaves the reader with a
  // buffer of that capacity again.
  static constexpr std::size_t kReadSize = 64 * 1024;
  static constexpr std::size_t kLongLine = std::size_t{64} << 20;

  // Moves the unfinished line to the front, or doubles the buffer when it fills the whole buffer.
  void make_room() {
    if (end_ < buf_.capacity()) return;
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
      if (end_ < buf_.capacity()) return;
    }
    buf_.grow(std::max(kReadSize, buf_.capacity() * 2), end_);
  }

  // The line [begin_, line_end); the next one starts at `next_begin`.
  LineBytes take(std::size_t line_end, std::size_t next_begin) {
    const std::size_t length = line_end - begin_;
    if (begin_ == 0 && length >= kReadSize && length >= buf_.capacity() / 2) {
      // After a line longer than kLongLine the reader starts again from its first capacity (or the least
      // that holds what was read past the line), and the line's buffer is freed with the line: lines that
      // follow would otherwise walk page by page through a buffer the size of the long one and keep it
      // resident for good.
      const bool long_line = length > kLongLine;
      const std::size_t rest = end_ - next_begin;
      ReadBuffer fresh = long_line ? ReadBuffer(std::max(kReadSize, std::bit_ceil(rest)))
                                   : spares_->take(buf_.capacity());
      if (rest > 0) std::memcpy(fresh.data(), buf_.data() + next_begin, rest);
      end_ = rest;
      begin_ = scanned_ = 0;
      LineBytes line(std::move(buf_), length, long_line ? nullptr : spares_);
      buf_ = std::move(fresh);
      return line;
    }
    LineBytes line(ReadBuffer(length), length);
    if (length > 0) std::memcpy(line.bytes.data(), buf_.data() + begin_, length);
    begin_ = scanned_ = next_begin;
    return line;
  }

  json::ByteSource& in_;
  std::shared_ptr<SpareBuffers> spares_;
  ReadBuffer buf_;
  std::size_t begin_ = 0;    // the first byte not handed out
  std::size_t scanned_ = 0;  // [begin_, scanned_) holds no line end
  std::size_t end_ = 0;      // the end of the bytes read
  bool eof_ = false;
};

}  // namespace

// The main-thread queue, with what the end of the run looks at. Shared with the reader thread, which may
// outlive run() while it waits for input, and with the requests' Outstanding marks.
struct HeadlessHost::Loop {
  Loop() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd < 0) throw std::system_error(errno, std::system_category(), "the host's wake-up cannot be made");
  }
  ~Loop() { ::close(wake_fd); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Readable once the main thread has something to look at: a task, a stop, the end of the input or of
  // the output, the last answer after that end. Any thread; with or without `mu`.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);  // a full counter is readable already
  }
  void clear_wake() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
  }
  // The peer is gone: nothing more is read, and the run ends once every request read has run.
  bool peer_gone() const { return input_ended || output_failed; }

  struct Task {
    std::function<void()> run;
    bool of_request;  // a request line, or posted while one (or a task of one) ran: an exit it asks for is its own
  };
  // Queues `task`, waking the loop when it was idle. With `mu` held.
  void push(Task task) {
    if (tasks.empty()) wake();
    tasks.push_back(std::move(task));
  }

  class Input;

  const int wake_fd;
  std::mutex mu;
  std::deque<Task> tasks;
  std::optional<int> stop_code;
  bool stopped_by_request = false;
  // Requests read but not yet answered; and those lost: replies that could not be written (the output
  // failed) and lines the reader had read and dropped, unrun, once the run had stopped or the output had
  // failed.
  int outstanding = 0;
  int lost = 0;
  bool input_ended = false;
  bool output_failed = false;
  // The reader holds no whole line it has not accounted for: it waits for input, or it has given its last
  // account (it ends).
  bool reader_quiet = false;
};

// The input as the reader reads it: while a read waits, the loop knows that the reader holds no whole
// line, so that a run ending then need not wait for its account of the lines it holds.
class HeadlessHost::Loop::Input final : public json::ByteSource {
 public:
  Input(json::ByteSource& in, Loop& loop) : in_(in), loop_(loop) {}
  std::size_t read_some(char* dst, std::size_t capacity) override {
    {
      std::lock_guard lock(loop_.mu);
      loop_.reader_quiet = true;
      if (loop_.stop_code) loop_.wake();  // the end of the run waits for this
    }
    const std::size_t n = in_.read_some(dst, capacity);
    std::lock_guard lock(loop_.mu);
    loop_.reader_quiet = false;
    return n;
  }

 private:
  json::ByteSource& in_;
  Loop& loop_;
};

// Marks one request answered exactly once: when its reply was written (or could not be), or when it is
// dropped unanswered.
class HeadlessHost::Outstanding {
 public:
  explicit Outstanding(std::shared_ptr<HeadlessHost::Loop> loop) : loop_(std::move(loop)) {}
  ~Outstanding() { done(); }
  Outstanding(const Outstanding&) = delete;
  Outstanding& operator=(const Outstanding&) = delete;
  // `delivered`: the reply reached the output.
  void done(bool delivered = true);

 private:
  std::shared_ptr<HeadlessHost::Loop> loop_;
  std::atomic<bool> done_{false};
};

namespace {
// The code of a run that ends with requests unanswered (and no request of its own asked for that exit),
// or because the output failed.
constexpr int kUnfinishedExitCode = 1;

// Marks a task as a request's while it runs, however it ends.
class InRequest {
 public:
  InRequest(bool& flag, bool of_request) : flag_(flag) { flag_ = of_request; }
  ~InRequest() { flag_ = false; }
  InRequest(const InRequest&) = delete;
  InRequest& operator=(const InRequest&) = delete;

 private:
  bool& flag_;
};
}  // namespace

void HeadlessHost::Outstanding::done(bool delivered) {
  if (done_.exchange(true)) return;
  std::lock_guard lock(loop_->mu);
  --loop_->outstanding;
  if (!delivered) ++loop_->lost;
  if (loop_->outstanding == 0 && loop_->peer_gone()) loop_->wake();
}

HeadlessHost::HeadlessHost(json::ByteSource& in, std::ostream& out)
    : in_(in), out_(out), loop_(std::make_shared<Loop>()), windows_({headless_monitor()}) {}

HeadlessHost::~HeadlessHost() = default;

int HeadlessHost::run(App& app) {
  // The exit signals, for the run of the loop: it reads them from their descriptor.
  ExitSignals signals;
  // The reader only posts: every line is handled on the main thread, in arrival order. It holds the app
  // handle so that a line posted late still finds it.
  std::thread reader([this, loop = loop_, handle = app.handle()] {
    Loop::Input input(in_, *loop);
    LineReader lines(input);
    while (std::optional<LineBytes> line = lines.next()) {
      if (line->size == 0) continue;
      auto text = std::make_shared<const LineBytes>(std::move(*line));
      std::lock_guard lock(loop->mu);
      if (loop->stop_code || loop->output_failed) {
        // Stopped, or the output failed (the peer is gone): nothing more is read, and this line and the
        // whole ones read after it are requests read and left unanswered.
        loop->lost += static_cast<int>(1 + lines.whole_lines());
        loop->reader_quiet = true;
        loop->wake();
        return;
      }
      ++loop->outstanding;
      auto pending = std::make_shared<Outstanding>(loop);
      loop->push({[this, handle, text, pending] { handle_line(*handle, text->view(), pending); }, true});
    }
    std::lock_guard lock(loop->mu);
    loop->input_ended = true;
    loop->reader_quiet = true;
    loop->wake();
  });
  reader.detach();

  // Runs one piece of main-thread work; a stop of the program leaves run() with it.
  auto guarded = [](auto&& work) {
    try {
      work();
    } catch (const FatalError&) {
      throw;  // a stop of the program, not a failure of one task
    } catch (const std::exception& e) {
      log::error(kTarget, "a main-thread task failed: {}", exception_text(e));
    }
  };
  // Waits for the wake-up, or for a signal as well.
  auto wait_for_wake = [&](bool or_signal) {
    pollfd watched[] = {{loop_->wake_fd, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    while (::poll(watched, or_signal ? 2 : 1, -1) < 0 && errno == EINTR) {
    }
    loop_->clear_wake();
  };
  // The signals that came, taken between tasks too, so that a flood of work never keeps them waiting.
  // Once the peer is gone there is no page to ask.
  auto deliver_signals = [&] {
    bool nobody_to_ask = false;
    {
      std::lock_guard peer_lock(loop_->mu);
      nobody_to_ask = loop_->peer_gone();
    }
    guarded([&] { signals.deliver(app, nobody_to_ask); });
  };
  bool peer_gone_told = false;
  bool end_exit_asked = false;
  std::unique_lock lock(loop_->mu);
  for (;;) {
    if (loop_->stop_code) break;
    if (loop_->peer_gone() && !peer_gone_told) {
      // Nobody is left to confirm an exit that a signal asked for.
      peer_gone_told = true;
      lock.unlock();
      guarded([&] { signals.peer_gone(app); });
      lock.lock();
      continue;
    }
    if (!loop_->tasks.empty()) {
      Loop::Task task = std::move(loop_->tasks.front());
      loop_->tasks.pop_front();
      lock.unlock();
      {
        const InRequest marked(in_request_, task.of_request);
        guarded(task.run);
      }
      // The task goes before the lock is taken again: what it holds may be the last reference to a
      // request's Outstanding, whose destructor takes the lock.
      task = {};
      deliver_signals();
      lock.lock();
      continue;
    }
    if (loop_->peer_gone() && loop_->outstanding <= 0 && !end_exit_asked) {
      // The page is gone and every request read has been answered: exit with the explicit code 0.
      end_exit_asked = true;
      lock.unlock();
      guarded([&] { app.request_exit(0); });
      lock.lock();
      continue;
    }
    lock.unlock();
    wait_for_wake(true);
    deliver_signals();
    lock.lock();
  }

  // The reader's account of the lines it holds, unless it waits for input (and so holds none).
  while (!loop_->reader_quiet) {
    lock.unlock();
    wait_for_wake(false);
    lock.lock();
  }
  int code = *loop_->stop_code;
  const int unanswered = loop_->outstanding + loop_->lost;
  const bool unfinished = loop_->output_failed || (unanswered > 0 && !loop_->stopped_by_request);
  // What is still queued never runs now (its requests are counted above): it goes as run() returns, not
  // with the host, so that what it holds (the application's handle among it) is let go of.
  std::deque<Loop::Task> left;
  left.swap(loop_->tasks);
  lock.unlock();
  left.clear();
  if (unanswered > 0) log::warn(kTarget, "exiting with {} of the requests read unanswered", unanswered);
  if (unfinished && code == 0) code = kUnfinishedExitCode;
  return code;
}

void HeadlessHost::post(std::function<void()> task) {
  const bool of_request = in_request();
  std::lock_guard lock(loop_->mu);
  loop_->push({std::move(task), of_request});
}

void HeadlessHost::stop(int code) {
  const bool by_request = in_request();
  std::lock_guard lock(loop_->mu);
  if (!loop_->stop_code) {
    loop_->stop_code = code;
    loop_->stopped_by_request = by_request;
  }
  loop_->wake();
}

void HeadlessHost::create_window(App& app, const WindowSpec& window_spec) {
  if (windows_.contains(window_spec.label)) {
    throw map_framework_error(fmt::format("a window with the label `{}` already exists", window_spec.label));
  }
  // The events of the virtual windows reach the application on the main thread, as a real window's do.
  windows_.set_event_sink([this, weak = std::weak_ptr<App>(app.handle())](const std::string& label,
                                                                            const WindowEvent& event) {
    post([this, weak, label, event] {
      auto app = weak.lock();
      if (!app) return;
      if (event.kind == WindowEvent::Kind::CloseRequested) {
        app->close_requested(label);
        return;
      }
      app->window_event(label, event);
      // The last window gone: nobody is left to talk to.
      if (event.kind == WindowEvent::Kind::Destroyed && windows_.window_labels().empty()) app->request_exit(0);
    });
  });
  VirtualWindow w;
  w.inner_size = PhysicalSize{static_cast<std::uint32_t>(std::max(0.0, std::round(window_spec.width))),
                              static_cast<std::uint32_t>(std::max(0.0, std::round(window_spec.height)))};
  w.visible = window_spec.visible;
  w.decorated = window_spec.decorations;
  w.title = window_spec.title;
  w.limits.min_width = window_spec.min_width;
  w.limits.min_height = window_spec.min_height;
  windows_.put(window_spec.label, std::move(w));
}

bool HeadlessHost::has_window(std::string_view label) const { return windows_.contains(label); }

void HeadlessHost::window_op(std::string_view label, WindowOp op) {
  switch (op) {
    case WindowOp::Show:
      windows_.set_flag(label, WindowFlag::Visible, true);
      return;
    case WindowOp::Unminimize:
      windows_.act(label, WindowAction::Unminimize);
      return;
    case WindowOp::Focus:
      windows_.set_flag(label, WindowFlag::Focused, true);
      return;
  }
}

std::optional<Theme> HeadlessHost::system_theme(std::string_view label) {
  if (!windows_.contains(label)) throw map_framework_error("window not found");
  return std::nullopt;
}

void HeadlessHost::set_background(std::string_view, std::uint32_t) {}

void HeadlessHost::deliver_event(const EventMessage& m) {
  std::string line = "{\"event\":";
  json::append_escaped_string(line, m.event);
  line += ",\"target\":";
  if (m.target.empty()) {
    line += "null";
  } else {
    json::append_escaped_string(line, m.target);
  }
  const std::optional<std::string> mended = mended_utf8_json(m.payload, "the payload of the event", m.event);
  line += ",\"payload\":" + (mended ? *mended : m.payload.json) + "}";
  write_line(line);
}

void HeadlessHost::run_page_callback(std::string_view webview, std::uint64_t callback_id, const OkJson& argument) {
  std::string line = fmt::format("{{\"callback\":{},\"webview\":", callback_id);
  json::append_escaped_string(line, webview);
  const std::optional<std::string> mended = mended_utf8_json(argument, "a page callback's argument");
  line += ",\"argument\":" + (mended ? *mended : argument.json) + "}";
  write_line(line);
}

bool HeadlessHost::write_line(const std::string& line) {
  int error = 0;
  {
    std::lock_guard lock(out_mu_);
    if (!out_) return false;  // failed before: the peer is gone
    out_ << line << '\n';
    out_.flush();
    if (out_) return true;
    error = errno;
  }
  // The peer is gone: the host ends as at the end of its input, and what was read still runs (its writes
  // are kept; only their answers cannot be written).
  {
    std::lock_guard lock(loop_->mu);
    loop_->output_failed = true;
    loop_->wake();
  }
  log::error(kTarget, "the output could not be written{}: the peer is gone; ending as at the end of the input",
             error != 0 ? " (" + io_error_text(std::error_code(error, std::system_category())) + ")" : "");
  return false;
}

void HeadlessHost::flush() {
  std::lock_guard lock(out_mu_);
  out_.flush();
}

SchemeResponse HeadlessHost::serve_app_page(const std::string& uri) const {
  const std::optional<Url> url = parse_url(uri);
  if (!url) return SchemeResponse{404, {}, {}};
  try {
    return serve_web_asset(web_asset_table(), url->path.empty() ? "/" : url->path, csp_);
  } catch (const std::exception& e) {
    log::error(kTarget, "the page {} could not be served: {}", url->path, exception_text(e));
    return SchemeResponse{500, {}, {}};
  }
}

void HeadlessHost::handle_line(App& app, std::string_view line, std::shared_ptr<Outstanding> pending) {
  // The line is read and checked whole before anything is called, so that a line is either handed on
  // or answered as invalid, never both.
  RequestLine request;
  std::optional<InvokeRequest> call;
  std::optional<std::pair<SchemeContext, SchemeRequest>> scheme;
  std::string reason;
  try {
    read_request_line(line, request);
    const nlohmann::json& members = request.members;
    if (members.contains("cmd")) {
      InvokeRequest& c = call.emplace();
      c.cmd = string_member(members, "cmd").value();
      c.window = string_member(members, "window").value_or("main");
      c.webview = c.window;
      c.origin = string_member(members, "origin").value_or(app.config().app_origin);
      c.headers = headers_member(members);
      if (auto body = body_member(request)) {
        c.body = std::move(*body);
      } else {
        auto args = request.members.find("args");
        c.body = args == request.members.end() ? nlohmann::json::object() : std::move(*args);
      }
    } else if (members.contains("uri")) {
      SchemeRequest r;
      r.uri = string_member(members, "uri").value();
      r.method = string_member(members, "method").value_or("GET");
      r.headers = headers_member(members);
      r.body = body_member(request).value_or(Bytes{});
      scheme.emplace(SchemeContext{string_member(members, "window").value_or("main")}, std::move(r));
    } else {
      throw std::invalid_argument("a request needs \"cmd\" or \"uri\"");
    }
  } catch (const json::DecodeError& e) {
    reason = e.text();
    call.reset();
    scheme.reset();
  } catch (const std::exception& e) {
    reason = e.what();
    call.reset();
    scheme.reset();
  }

  const std::string id_json = request.id_json.value_or("null");
  if (call) {
    call->responder = Responder([this, id_json, cmd = call->cmd, pending](Reply reply) {
      const bool written = write_line(reply_line(id_json, cmd, std::move(reply)));
      if (pending) pending->done(written);
    });
    app.invoke(std::move(*call));
    return;
  }
  if (scheme) {
    // The rules of the window as it is now; the answer may come from another thread.
    std::vector<ResponseHeaderRule> rules;
    if (const auto* all = app.try_state<WindowResponseRules>(); all != nullptr && windows_.contains(scheme->first.webview)) {
      rules = all->of(scheme->first.webview);
    }
    SchemeResponder answer = [this, id_json, pending, rules = std::move(rules),
                              uri = scheme->second.uri](SchemeResponse response) {
      for (const ResponseHeaderRule& rule : rules) rule(uri, response.headers);
      const bool written = write_line(response_line(id_json, std::move(response)));
      if (pending) pending->done(written);
    };
    const std::string scheme_name = uri_scheme_of(scheme->second.uri);
    if (!scheme_name.empty() && scheme_name == uri_scheme_of(app.config().app_origin)) {
      answer(serve_app_page(scheme->second.uri));
      return;
    }
    app.handle_scheme_request(scheme->first, std::move(scheme->second), std::move(answer));
    return;
  }
  // The line is answered when its id could be read; otherwise only the log and standard error hear of it.
  if (request.id_json) {
    std::string out = "{\"id\":" + id_json + ",\"error\":";
    json::append_escaped_string(out, "invalid request line: " + reason);
    out += '}';
    const bool written = write_line(out);
    if (pending) pending->done(written);
    return;
  }
  log::warn(kTarget, "invalid request line: {}", reason);
  if (pending) pending->done();
}

}  // namespace qm::shell
