// The stand-in page: shows that the native side answers IPC by asking it for this device's id (and for the
// data folder's path).
// The host installs its internal page bridge, `window.__TRELLIS_INTERNALS__`, before the page loads; its
// `invoke(command, args)` is a promise of the command's result. The page keeps to the command names and
// argument names of the native dispatch table.

function invoke(command, args = {}) {
  const bridge = window.__TRELLIS_INTERNALS__;
  if (!bridge || typeof bridge.invoke !== "function") {
    return Promise.reject(new Error("no IPC bridge in this webview"));
  }
  return bridge.invoke(command, args);
}

function describe(error) {
  if (error && typeof error === "object" && "code" in error) return `${error.code}: ${error.message}`;
  return String(error && error.message ? error.message : error);
}

function show(id, text, failed = false) {
  const el = document.getElementById(id);
  el.textContent = text;
  el.classList.toggle("error", failed);
}

async function main() {
  try {
    show("schema-version", String(await invoke("checkpoint_schema_version")));
    show("status", "running");
  } catch (error) {
    show("status", describe(error), true);
    return;
  }
  try {
    const device = await invoke("local_device_get");
    show("device-id", device && device.deviceId ? device.deviceId : JSON.stringify(device));
  } catch (error) {
    show("device-id", describe(error), true);
  }
}

// The window's own title bar, through the shell's page API where the host provides it: a press on the bar
// moves the window, a double click or the button maximises it, the close button asks to close, and the
// exit the shell then coordinates is confirmed at once (the stand-in keeps nothing to save).
function windowControls() {
  const api = window.__TRELLIS__;
  if (!api || !api.window) return;
  const win = api.window.getCurrentWindow();
  const bar = document.getElementById("titlebar");
  bar.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || event.target !== bar) return;
    if (event.detail === 2) {
      invoke("plugin:window|internal_toggle_maximize", { label: win.label });
    } else {
      win.startDragging();
    }
  });
  document.getElementById("maximize").addEventListener("click", () => win.toggleMaximize());
  document.getElementById("close").addEventListener("click", () => win.close());
  api.event.listen("app-exit-requested", () => invoke("app_exit_confirm"));
  async function refresh() {
    try {
      show("window-state", (await win.isMaximized()) ? "maximized" : "normal");
      const p = await win.outerPosition();
      show("window-position", `${p.x},${p.y}`);
    } catch (error) {
      show("window-state", describe(error), true);
    }
  }
  win.onResized(refresh);
  win.onMoved(refresh);
  setInterval(refresh, 500);
  refresh();
}

// The plugin sandbox worker, started as the web application starts it: a shipped plugin's module must load
// from the qmplugin scheme, and the worker's policy must refuse it the network.
function pluginSandbox() {
  let worker;
  try {
    worker = new Worker("/assets/plugin-sandbox/worker.js", { type: "module" });
  } catch (error) {
    show("plugin-sandbox", `failed (${describe(error)})`, true);
    return;
  }
  worker.onmessage = (event) => show("plugin-sandbox", `plugin ${event.data.plugin}, network ${event.data.network}`);
  worker.onerror = (event) => show("plugin-sandbox", `failed (${event.message || "worker error"})`, true);
  worker.postMessage({ probe: "qmplugin://localhost/editorial-themes/main.js" });
}

// The program's data folder as the path namespace gives it to the page (base directory 15, the local
// application data), or why it cannot: a call of its own, so that the rows above never wait for it.
async function dataFolder() {
  try {
    show("data-folder", await invoke("plugin:path|resolve_directory", { directory: 15 }));
  } catch (error) {
    show("data-folder", describe(error), true);
  }
}

main();
windowControls();
pluginSandbox();
dataFolder();
