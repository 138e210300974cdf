// ContextProof: the seam through which the resource table binds a resource to the assistant's context
// sources. A context resource is committed against a context source revision, and every later read or
// export proves that revision still current; the proof itself belongs to the context bundle store, which
// fills these two members. The default is empty: no resource can be bound as context and the binding
// command answers that it is not available.
//
// Plain data, fixed when `ResourceFiles` is made; the functions are called with the `ResourceFiles` lock
// held and, for the revision check, on the connection of the locked `Db` inside the caller's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace qm::sql {
class Connection;
}

namespace qm::resources {

struct ContextProof {
  // Succeeds only when `revision` is the current context source revision ("cbsource1:…"); otherwise
  // "memory/conflict" "Context source proof is no longer current"; database failures mapped. Changes nothing.
  std::function<void(sql::Connection& conn, std::string_view revision)> check_context_source_revision;
  // Succeeds only when the bytes are one JSON value (white space may follow) that is a valid context
  // bundle; otherwise "memory/invalid-input" "Invalid context bundle" or the bundle check's own failure.
  std::function<void(std::span<const std::uint8_t> bytes)> check_context_bundle_bytes;

  bool available() const { return check_context_source_revision && check_context_bundle_bytes; }
};

}  // namespace qm::resources
