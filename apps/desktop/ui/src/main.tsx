import { render } from "preact";
import { App } from "./app/app";
import { Backend } from "./lib/backend";
import { webkitTransport } from "./lib/transport/webkit-transport";
import "./styles/index.css";

// The program injects its bridge before the page's scripts run. Without it,
// or when the first snapshot cannot be had, the page stays empty.
if (window.korvexa) {
  Backend.create(webkitTransport(window.korvexa)).then(
    (backend) => render(<App backend={backend} />, document.getElementById("root")!),
    () => {},
  );
}
