// The stand-in sandbox worker: where plugin code runs, under the content security policy the native side
// attaches to this file's response. Asked with {probe: <plugin module URL>}, it loads that module from the
// qmplugin scheme and tries a network read, and answers what the policy let through.
self.onmessage = async (event) => {
  const url = event.data && event.data.probe;
  const answer = { plugin: "not loaded", network: "refused" };
  try {
    const module = await import(url);
    answer.plugin = typeof module.default.activate === "function" ? "loaded" : "no activate";
  } catch (error) {
    answer.plugin = `failed (${error && error.message ? error.message : error})`;
  }
  try {
    await fetch("/index.html");
    answer.network = "allowed";
  } catch {
    answer.network = "refused";
  }
  self.postMessage(answer);
};
