// Helpers of the resource tests: a table whose temporary files go to a folder of the test's own, a count
// of the files this process still has open there (a resource's nameless file exists exactly as long as
// some descriptor on it is open), and a scripted context proof over a revision the test moves.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.h"
#include "core/sqlite.h"
#include "resources/context_proof.h"
#include "support/test_support.h"

namespace qm::resources::testing {

using Bytes = std::vector<std::uint8_t>;

using testing_support::bytes_of;

// The refusals of a released or expired resource and of a full resource quota.
inline const CommandError kGone("fs/not-found", "Resource expired or released");
inline const CommandError kQuota("ui/unavailable", "Temporary resource quota exceeded");

// Descriptors of this process whose open file lies in `dir` (nameless files included).
inline std::size_t open_files_in(const std::filesystem::path& dir) {
  const std::string prefix = std::filesystem::canonical(dir).string() + "/";
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(prefix)) ++n;
  }
  return n;
}

// The whole content of a descriptor from its current position on.
inline Bytes read_rest(int fd) {
  Bytes out;
  std::uint8_t buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

// A context proof whose current revision is `*current`; each check also records whether it ran inside
// a transaction. Bundles are valid when they are one JSON object.
struct ScriptedContextProof {
  std::shared_ptr<std::string> current = std::make_shared<std::string>("cbsource1:00000000000000000000000000000000:1");
  std::shared_ptr<std::vector<bool>> checked_in_transaction = std::make_shared<std::vector<bool>>();

  ContextProof proof() const {
    ContextProof p;
    p.check_context_source_revision = [current = current, seen = checked_in_transaction](sql::Connection& conn,
                                                                                      std::string_view revision) {
      seen->push_back(conn.in_transaction());
      if (revision != *current) throw new_app_error("memory/conflict", "Context source proof is no longer current");
    };
    p.check_context_bundle_bytes = [](std::span<const std::uint8_t> bytes) {
      if (!nlohmann::json::accept(bytes.begin(), bytes.end())) throw new_app_error("memory/invalid-input", "Invalid context bundle");
      if (!nlohmann::json::parse(bytes.begin(), bytes.end()).is_object())
        throw new_app_error("memory/invalid-input", "Invalid context bundle");
    };
    return p;
  }
};

}  // namespace qm::resources::testing
