/*
 * Assembles the record the shell starts from out of built-in constants, on a helper thread, and
 * ends the process if that fails. build_app_context_or_exit wraps build_app_context in a callback;
 * run_context_builder_or_exit hands it to run_job on a new thread, and a ThreadJob on the caller's
 * stack carries back either the record or an error text. The caller joins before it reads the job,
 * so no lock is needed. Errors thrown by the builder travel as exceptions up to run_job and become
 * one line on standard error.
 */
#include "context/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/command_error.h"
#include "core/system_error_text.h"

namespace qm::context {
namespace {

constexpr std::string_view kVersionText = "0.6.1";
constexpr std::string_view kAuthors = "";
constexpr std::string_view kDescription = "Quiremark desktop shell";
constexpr std::string_view kPackageName = "quire-mark-desktop";

[[noreturn]] void unwrap_failed(std::string_view what) {
  throw internal_error(fmt::format("{}: {}", kUnwrapFailure, what));
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Nineteen digits is the longest length that cannot overflow: 9999999999999999999 still fits in
  // 64 bits, while some twenty-digit numbers do not. "0" passes; "01" and the empty text fail.
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty part covers a leading, trailing or doubled dot, as in "a..b".
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      const bool alnum = is_ascii_alnum(c);
      if (!alnum && c != '-') return false;
      if (c < '0' || c > '9') numeric = false;
    }
    // Applied only to pre-release parts: "rc.01" fails, while "rc.0" and "rc.01a" pass, since a
    // letter makes the part non-numeric.
    if (numeric_without_leading_zero && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Owns a builder's result across the thread boundary.
struct ThreadJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> result;
  std::string error;
};

void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // No exception may leave a thread's entry function, since that would terminate the process
  // before the error line could be printed.
  try {
    job->result.emplace((*job->build)());
  } catch (const CommandError& e) {
    job->error = e.message;
  } catch (const std::exception& e) {
    job->error = exception_text(e);
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

[[noreturn]] void exit_with(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  std::exit(kContextFailureExitCode);
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // The plus sign is cut off first because build metadata may itself contain hyphens: in
  // "1.2.3+a-b" the hyphen must not start a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const std::size_t d1 = text.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, d1));
  const auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  const auto patch = parse_number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  return v;
}

AppContext build_app_context(std::unique_ptr<AssetTable> assets) {
  AppConfig config = parse_app_config(app_config_document());
  auto version = parse_semantic_version(kVersionText);
  if (!version) unwrap_failed(fmt::format("not a semantic version: {}", kVersionText));
  PackageIdentity package{
      .name = "Quiremark",
      .version = std::move(*version),
      .authors = kAuthors,
      .description = kDescription,
      .package_name = kPackageName,
  };
  RuntimeAuthority authority{build_permission_manifests(), main_window_authority()};
  return AppContext{
      .config = std::move(config),
      .package = std::move(package),
      .app_icon = std::nullopt,
      .window_icon = default_window_icon(),
      .authority = std::move(authority),
      .assets = std::move(assets),
      .global_scripts = plugin_global_scripts(),
  };
}

AppContext run_context_builder_or_exit(const std::function<AppContext()>& build) {
  ThreadJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  pthread_t thread;
  // pthread_create returns its error number rather than setting errno, so rc itself feeds the
  // message.
  const int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    exit_with(fmt::format("unable to create thread with 8MiB stack: {}",
                          io_error_text(std::error_code(rc, std::generic_category()))));
  }
  // Must precede the join, after which the thread handle is no longer valid.
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.result) exit_with(fmt::format("the generated application context panicked during creation: {}", job.error));
  return std::move(*job.result);
}

// The lambda holds the pointer by reference because std::function needs a copyable callable, and a
// lambda that owned a std::unique_ptr would not be one.
AppContext build_app_context_or_exit(std::unique_ptr<AssetTable> assets) {
  // The builder runs exactly once, and this frame outlives it: the thread is joined before we return.
  return run_context_builder_or_exit([&assets] { return build_app_context(std::move(assets)); });
}

}  // namespace qm::context
