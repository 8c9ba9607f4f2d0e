// A real engine behind the pages: the bridge the program would inject, over
// the test server's HTTP calls and event stream on the page's own origin.
import { httpTransport } from "../../src/lib/transport/http-transport";

const transport = httpTransport();
(window as unknown as Record<string, unknown>).korvexa = {
  invoke: (name: string, args: { cmd: string; args: object }) =>
    name === "call" ? transport.call(args.cmd, args.args) : Promise.reject("unknown"),
  listen: (event: string, handler: (payload: unknown) => void) => transport.listen(event, handler),
};
