import type { Backend } from "../lib/backend";
import { AppProvider } from "./app-provider";
import { AppShell } from "./app-shell";

export function App(props: { backend: Backend }) {
  return (
    <AppProvider backend={props.backend}>
      <AppShell />
    </AppProvider>
  );
}
