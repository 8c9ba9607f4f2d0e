// A small page until the interface is built: shows the device and the
// staging list, and stages what is dropped on the window.
(function () {
  const status = document.getElementById("status");
  const staged = document.getElementById("staged");
  function show(state) {
    status.textContent = state.self ? state.self.name : "";
    staged.textContent = state.staged.map((s) => s.name).join(", ");
  }
  if (!window.korvexa) {
    status.textContent = "The backend is not reachable.";
    return;
  }
  window.korvexa.invoke("call", { cmd: "state", args: {} }).then(show, (e) => {
    status.textContent = "state: " + e;
  });
  window.korvexa.listen("state", show);
  window.korvexa.listen("drag-drop", (p) => {
    if (p.paths.length) window.korvexa.invoke("call", { cmd: "stage", args: { paths: p.paths } });
  });
})();
