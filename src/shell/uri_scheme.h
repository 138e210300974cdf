// Custom URI schemes: the request a page makes to a scheme of the application (qmplugin:, qmblob:), the
// response its handler produces, and the responder that delivers it. A handler is called on the thread
// that delivers the request (the main thread); it may answer before it returns or hand the responder to
// another thread. Each responder answers once and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/invoke.h"

namespace qm::shell {

class App;

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;  // the whole URL, e.g. "qmblob://localhost/cover/ID"
  Headers headers;
  Bytes body;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;
  Bytes body;
};

// Who made the request: the webview's label.
struct SchemeContext {
  std::string webview;
};

using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler =
    std::function<void(App& app, const SchemeContext& ctx, SchemeRequest request, SchemeResponder respond)>;

// The scheme of a URL: the text before the first ':' when it is a valid scheme name, lower-cased; empty
// otherwise.
std::string uri_scheme_of(std::string_view uri);

}  // namespace qm::shell
