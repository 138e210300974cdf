// The covers the page reaches: library_put_cover (a cover image sent as a raw body, normalised and stored
// as the book's cover blob), library_cover_backlog (ready covers whose file is not on this device) and
// the qmblob scheme's request handler, which serves a book's ready cover at "cover/<book id>".
//
// The command wrappers are called by the dispatch table on the task runtime and run their bodies on the
// storage executor; library_put_cover normalises the image before it takes `Db`. The scheme handler runs
// on the blocking pool (the shell hands it there) and holds `Db` only for its two lookups, never while
// it reads the file.
#pragma once

#include <string_view>

#include "commands/command_fwd.h"
#include "shell/uri_scheme.h"

namespace qm::commands {

shell::Reply library_put_cover(commands::CommandCall& call);
shell::Reply library_cover_backlog(commands::CommandCall& call);

// Answers one qmblob request from its URI's path alone (method, headers and body are not read); never
// fails. A path that is not "cover/" followed by letters, digits and "-" (leading slashes ignored, the
// query ignored), a book without a ready cover, a missing blob or file, a blob recorded with a type that
// is not an image type, a failed lookup or read, and a poisoned `Db` lock all answer not_found_response().
shell::SchemeResponse serve_cover_scheme_request(shell::App& app, const shell::SchemeRequest& request);

// Status 200 with "access-control-allow-origin" "*", the content type and "cache-control" "public,
// max-age=31536000, immutable", in that order, and the bytes as body; an SVG type adds
// "content-security-policy" "sandbox" and "x-content-type-options" "nosniff", so that a script inside
// it never runs on the scheme's origin. A content type holding a control character other than tab makes
// no valid header: status 500 with no header and an empty body.
shell::SchemeResponse cover_scheme_response(std::string_view content_type, shell::Bytes bytes);

// Status 404, "access-control-allow-origin" "*", empty body.
shell::SchemeResponse not_found_response();

}  // namespace qm::commands
