// The fake backend, shaped as the bridge the program injects: the built page
// runs its real transport over it. Tests drive it through window.__mock.
import { mockTransport } from "../../src/lib/transport/mock-transport";

const w = window as unknown as Record<string, unknown>;
const mock = mockTransport((w.__mockInit as object) ?? {});
w.__mock = mock;
w.korvexa = {
  invoke: (name: string, args: { cmd: string; args: object }) =>
    name === "call" ? mock.call(args.cmd, args.args) : Promise.reject("unknown"),
  listen: (event: string, handler: (payload: unknown) => void) => mock.listen(event, handler),
};
