// The page's only road to the back end.
//
// Inside the application the host injects, at document start, a frozen global
// `window.__QUILL_NEST__` (its presence is the desktop marker) with:
//   invoke(command, args) -> Promise<answer>   program commands and the granted shell commands;
//                                              a failure rejects with the back end's sentence
//                                              as a plain string; `get_image` resolves to bytes
//   transformCallback(fn) -> number            registers an event callback, answers its id
//   unregisterCallback(id)                     forgets it
// "plugin:event|listen" {event, target: {kind: "Any"}, handler: callback id} answers the event id;
// "plugin:event|unlisten" {event, eventId} drops it. The host delivers each event by calling the
// callback with {event, id, payload}.

export interface DesktopEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface DesktopHost {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (event: DesktopEvent) => void): number;
  unregisterCallback?(id: number): void;
}

declare global {
  interface Window {
    __QUILL_NEST__?: DesktopHost;
  }
}

export const OUTSIDE_DESKTOP = "请启动桌面应用以使用系统剪贴板。";

function findHost(): DesktopHost | null {
  if (typeof window === "undefined") return null;
  const host = window.__QUILL_NEST__;
  return host && typeof host.invoke === "function" && typeof host.transformCallback === "function" ? host : null;
}

// Read once when the module loads: a page opened in a browser stays outside for its whole life.
const host = findHost();
export const isDesktop = host !== null;

export function invokeDesktop<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!host) return Promise.reject(new Error(OUTSIDE_DESKTOP));
  try {
    return host.invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export type Unlisten = () => void;

export async function listenDesktop<T = unknown>(
  event: string,
  handler: (event: DesktopEvent<T>) => void,
): Promise<Unlisten> {
  if (!host) return () => {};
  const callback = host.transformCallback(handler as (event: DesktopEvent) => void);
  let eventId: number;
  try {
    eventId = await invokeDesktop<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: callback });
  } catch (error) {
    host.unregisterCallback?.(callback);
    throw error;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    host.unregisterCallback?.(callback);
    invokeDesktop("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

export function listenPayload<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return listenDesktop<T>(event, (e) => handler(e.payload));
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}
