// Imported first by tests that run the page inside the (fake) desktop application: the bridge
// reads the host marker once when it loads, so a stable host forwards to a fresh fake per test.
import { installFakeHost, type FakeHostControl, type FakeSeed } from "./fakeHost";

let current: {
  __QUILL_NEST__: {
    invoke: (c: string, a: unknown) => Promise<unknown>;
    transformCallback: (f: (e: unknown) => void) => number;
    unregisterCallback: (id: number) => void;
  };
} | null = null;

(window as unknown as Record<string, unknown>).__QUILL_NEST__ = {
  invoke: (command: string, args: unknown) => current!.__QUILL_NEST__.invoke(command, args),
  transformCallback: (callback: (e: unknown) => void) => current!.__QUILL_NEST__.transformCallback(callback),
  unregisterCallback: (id: number) => current!.__QUILL_NEST__.unregisterCallback(id),
};

export function freshHost(seed: FakeSeed = {}): FakeHostControl {
  const scope = {} as NonNullable<typeof current>;
  const control = installFakeHost(scope, seed);
  current = scope;
  return control;
}
