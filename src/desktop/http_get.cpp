/*
 * Runs one GET on a curl easy handle that lives only for the call. The request headers are checked
 * and built first; curl then calls on_header and on_body as the response arrives, and both fill
 * one Transfer on http_get's stack. on_body relies on the status on_header has stored by then to
 * keep the bytes or stop the transfer. Afterwards http_get uses the flags in Transfer to tell a
 * stop that on_body asked for from a failure of curl's own.
 */
#include "desktop/http_get.h"

#include "core/ascii.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace qm::desktop {
namespace {

// The static is initialised once even when several threads make the first request together. Its
// result is kept, so after a failed initialisation each later call throws too.
void ensure_curl() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw HttpError(curl_easy_strerror(rc));
}

// The pointers borrow http_get's arguments, so they hold only while it runs. The two flags are
// needed because curl reports both stops by on_body as the same CURLE_WRITE_ERROR.
struct Transfer {
  const HttpGetOptions* options = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::vector<std::uint8_t> body;
  bool refused_status = false;
  bool too_large = false;
};

bool success(long status) { return status >= 200 && status <= 299; }

// Takes at most 19 digits: 9999999999999999999 still fits in 64 bits, so the loop cannot overflow.
// A sign or an inner space gives nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// curl passes one header line per call, without a terminating NUL. Returning any other count than
// the one received would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): forget the previous one's headers.
    t.content_length.reset();
    const auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives 404. A status that is not a number becomes 0, which success()
    // refuses.
    t.status = sp == std::string_view::npos ? 0 : static_cast<long>(parse_decimal(line.substr(sp + 1, 3)).value_or(0));
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "content-length") t.content_length = parse_decimal(value);
  }
  return size * count;
}

// Returning less than n makes curl end the transfer with CURLE_WRITE_ERROR.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!success(t.status)) {
    // No use in receiving an error page; the status is the answer.
    t.refused_status = true;
    return 0;
  }
  // Checked before the bytes are stored, so body never grows past the limit: with max_body 100 and
  // 90 bytes held, a chunk of 10 is kept and one of 11 stops the transfer.
  if (t.options->max_body && t.body.size() + n > *t.options->max_body) {
    t.too_large = true;
    return 0;
  }
  t.body.insert(t.body.end(), data, data + n);
  if (*t.on_chunk) (*t.on_chunk)(n, t.content_length);
  return n;
}

bool token_char(char c) {
  if (is_ascii_alnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool has_line_break_or_nul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> header_refusal(std::string_view name, std::string_view value) {
  if (has_line_break_or_nul(name) || has_line_break_or_nul(value)) {
    return fmt::format("the header {:?} is refused: a header name or value may not contain CR, LF or NUL", name);
  }
  if (name.empty()) return std::string("a header without a name is refused");
  for (char c : name) {
    if (!token_char(c)) return fmt::format("the header name {:?} is refused: it is not an HTTP token", name);
  }
  return std::nullopt;
}

HttpGetResult http_get(const std::string& url, const HttpGetOptions& options, const ChunkCallback& on_chunk) {
  ensure_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw HttpError("could not create an HTTP request");
  Transfer t;
  t.options = &options;
  t.on_chunk = &on_chunk;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  const auto append = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw HttpError("could not create an HTTP request");
    // curl_slist_append returns the head of the list, the same pointer once the list has an entry.
    // The old pointer is released first, as reset alone would free the list just extended.
    headers.release();
    headers.reset(next);
  };
  bool accept_given = false;
  // Every header is checked before the first is appended, and a caller's own Accept, in whatever
  // case, suppresses the default one.
  for (const auto& [name, value] : options.headers) {
    if (auto refusal = header_refusal(name, value)) throw HttpError(*refusal);
    accept_given = accept_given || ascii_lower(name) == "accept";
  }
  if (!options.accept.empty() && !accept_given) append(fmt::format("Accept: {}", options.accept));
  // "Name;" is curl's way of sending a header with an empty value ("Name:" would remove it).
  for (const auto& [name, value] : options.headers) append(value.empty() ? name + ";" : name + ": " + value);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // curl does not copy this list, so `headers` must outlive curl_easy_perform.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quiremark-updater/" QM_VERSION);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stalls for a minute is given up rather than held forever.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  if (options.timeout) {
    // curl reads 0 as "no limit": the shortest limit it knows stands for it.
    const auto ms = std::max<std::chrono::milliseconds::rep>(1, options.timeout->count());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (options.proxy) curl_easy_setopt(h, CURLOPT_PROXY, options.proxy->c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // 0 means curl has no response code; the status on_header parsed then stays.
  if (status != 0) t.status = status;
  // A 404 with a body ends in CURLE_WRITE_ERROR with refused_status set: that is an answer,
  // returned with its status and an empty body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.refused_status)) {
    if (t.too_large) throw HttpError("the response is larger than allowed");
    throw HttpError(curl_easy_strerror(rc));
  }
  HttpGetResult out;
  out.status = t.status;
  out.content_length = t.content_length;
  if (success(t.status)) out.body = std::move(t.body);
  return out;
}

}  // namespace qm::desktop
