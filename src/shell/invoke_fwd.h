// The names of invoke.h that a declaration passes along without looking inside: the reply of a call and
// the call itself. For headers that declare handlers, so that they need not pull in the JSON library
// and the error table; whoever builds or reads a reply includes shell/invoke.h.
#pragma once

#include <variant>

namespace qm {
class CommandError;
}  // namespace qm

namespace qm::shell {

struct OkJson;
struct OkBytes;
struct RejectText;
// Resolves with JSON text or bytes, or rejects with a {code, message} object or a plain text. The same
// alias as invoke.h's; a source that sees both would refuse a difference between them.
using Reply = std::variant<OkJson, OkBytes, CommandError, RejectText>;

struct InvokeRequest;

}  // namespace qm::shell
