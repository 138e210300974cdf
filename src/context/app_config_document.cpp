// The configuration document of the application, embedded as text. The shell's file-association
// catalogue reads its "bundle" → "fileAssociations" rows; build_app_context reads the rest.
#include "context/app_config.h"

// The updater's public key is a setting of whoever publishes the releases; the build passes it in.
#ifndef QM_UPDATER_PUBKEY
#error "QM_UPDATER_PUBKEY must be defined by the build"
#endif

namespace qm::context {
namespace {

// `sizeof` a string literal counts its terminating NUL, so an empty key has size 1 and stops the
// build, while a one-character key has size 2 and passes. The check relies on the macro being a
// literal and not a pointer.
static_assert(sizeof(QM_UPDATER_PUBKEY) > 1, "the updater public key must not be empty");

// Three adjacent literals that the compiler joins: the text up to the opening quote of "pubkey",
// the macro, and the rest from the closing quote on. The macro must expand to a string literal,
// and its characters land inside a JSON string, so a quote, backslash or line break in it would
// alter or break the document. With "abc" the result reads "pubkey": "abc". Outside "plugins", a
// new key also needs a handler in `parse_app_config` or one of its section readers, or reading the
// document fails; entries of "fileAssociations" are not inspected there.
constexpr std::string_view kDocument = R"json({
  "productName": "Quiremark",
  "version": "0.6.1",
  "identifier": "com.quiremark.app",
  "build": {
    "frontendDist": "../../web/dist",
    "devUrl": "http://localhost:5173"
  },
  "app": {
    "withGlobalApi": true,
    "windows": [
      {
        "label": "main",
        "create": false,
        "title": "Quiremark",
        "width": 1200,
        "height": 800,
        "minWidth": 900,
        "minHeight": 600,
        "dragDropEnabled": false,
        "titleBarStyle": "Overlay",
        "hiddenTitle": true,
        "trafficLightPosition": { "x": 16, "y": 26 },
        "backgroundColor": "#f5f1e8"
      }
    ],
    "security": {
      "csp": "default-src 'self'; img-src 'self' blob: data: qmplugin: http://qmplugin.localhost qmblob: http://qmblob.localhost; media-src 'self' blob: data:; style-src 'self' 'unsafe-inline' blob:; font-src 'self' data: blob: qmplugin: http://qmplugin.localhost; script-src 'self' 'wasm-unsafe-eval' qmplugin: http://qmplugin.localhost; worker-src 'self' blob:; frame-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost blob: https: wss: http://localhost:* http://127.0.0.1:* http://10.0.2.2:* ws://localhost:* ws://127.0.0.1:* ws://10.0.2.2:*",
      "devCsp": "default-src 'self' 'unsafe-inline' 'unsafe-eval' blob: data:; img-src 'self' blob: data: https: http: qmplugin: qmblob:; media-src 'self' blob: data: https: http:; style-src 'self' 'unsafe-inline'; font-src 'self' data: blob: https: qmplugin: http://qmplugin.localhost; script-src 'self' 'unsafe-inline' 'unsafe-eval' qmplugin: http://qmplugin.localhost; worker-src 'self' blob:; connect-src 'self' ws: wss: http: https:",
      "dangerousDisableAssetCspModification": ["style-src"]
    }
  },
  "bundle": {
    "active": true,
    "targets": "all",
    "createUpdaterArtifacts": true,
    "icon": [
      "icons/32x32.png",
      "icons/128x128.png",
      "icons/128x128@2x.png",
      "icons/icon.icns",
      "icons/icon.ico"
    ],
    "fileAssociations": [
      { "ext": ["epub"], "name": "EPUB", "mimeType": "application/epub+zip", "description": "EPUB e-book", "role": "Viewer" },
      { "ext": ["mobi", "prc"], "name": "MOBI", "mimeType": "application/x-mobipocket-ebook", "description": "Mobipocket e-book", "role": "Viewer" },
      { "ext": ["azw3", "azw", "kf8"], "name": "AZW", "mimeType": "application/vnd.amazon.ebook", "description": "Kindle e-book", "role": "Viewer" },
      { "ext": ["fb2", "fbz"], "name": "FB2", "mimeType": "application/x-fictionbook+xml", "description": "FictionBook e-book", "role": "Viewer" },
      { "ext": ["cbz"], "name": "CBZ", "mimeType": "application/vnd.comicbook+zip", "description": "Comic book archive", "role": "Viewer" },
      { "ext": ["cbr"], "name": "CBR", "mimeType": "application/vnd.comicbook-rar", "description": "Comic book archive", "role": "Viewer" },
      { "ext": ["pdf"], "name": "PDF", "mimeType": "application/pdf", "description": "PDF document", "role": "Viewer" },
      { "ext": ["txt", "text"], "name": "TXT", "mimeType": "text/plain", "description": "Plain text book", "role": "Viewer" },
      { "ext": ["html", "htm", "xhtml"], "name": "HTML", "mimeType": "text/html", "description": "HTML document", "role": "Viewer" }
    ]
  },
  "plugins": {
    "deep-link": {
      "mobile": [{ "scheme": ["quiremark"], "appLink": false }],
      "desktop": { "schemes": ["quiremark"] }
    },
    "updater": {
      "pubkey": ")json" QM_UPDATER_PUBKEY R"json(",
      "endpoints": ["https://github.com/quiremark/quire-mark/releases/latest/download/latest.json"],
      "windows": { "installMode": "passive" }
    }
  }
}
)json";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run, and
// callers may keep it without copying. Nothing is allocated or parsed here, which is why the
// function can be `noexcept`; mistakes in the JSON show up only when the text is read.
std::string_view app_config_document() noexcept { return kDocument; }

}  // namespace qm::context
