// A page for the dialog tests: the real provider, and buttons that open an
// ask and a prompt and show their answers.
import { render } from "preact";
import { useState } from "preact/hooks";
import { AppProvider } from "../../src/app/app-provider";
import { useApp } from "../../src/lib/app-context";
import { Backend } from "../../src/lib/backend";
import { webkitTransport, type PageBridge } from "../../src/lib/transport/webkit-transport";
import "../../src/styles/index.css";

function Harness() {
  const { ask, prompt } = useApp();
  const [answer, setAnswer] = useState("none");
  return (
    <main>
      <button onClick={async () => setAnswer(JSON.stringify(await ask({ title: "Delete it?", body: "Gone for good.", yes: "Delete", bad: true })))}>
        open ask
      </button>
      <button onClick={async () => setAnswer(JSON.stringify(await prompt({ title: "Rename", label: "New name", value: "old" })))}>
        open prompt
      </button>
      <output aria-label="answer">{answer}</output>
    </main>
  );
}

Backend.create(webkitTransport((window as unknown as { korvexa: PageBridge }).korvexa)).then((b) =>
  render(
    <AppProvider backend={b}>
      <Harness />
    </AppProvider>,
    document.getElementById("root")!,
  ),
);
