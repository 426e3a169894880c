// Guarded access to the motion layer (motion/v3-motion.js). The page changes its state first and
// asks for motion afterwards; without the layer every call does nothing, and a failing animation
// never reaches the page's logic.

export type ListSnapshot = unknown;
export type MotionOrigin = unknown;
export type StarSource = unknown;

export interface ClipMotion {
  enter(target: Element | null, type?: "panel" | "quick" | "menu" | "toast", anchor?: Element | null): void;
  leave(target: Element | null): void;
  capture(kind: "favorite" | "delete" | "undo"): ListSnapshot | null;
  layout(snapshot: ListSnapshot | null): void;
  starSource(button: Element | null): StarSource | null;
  favorite(button: Element | null, saved: boolean, source: StarSource | null): void;
  origin(element: Element | null): MotionOrigin | null;
  expand(dialog: Element | null, origin: MotionOrigin | null): void;
  collapse(dialog: Element | null, origin: MotionOrigin | null): void;
  swipe(row: Element | null, x: number, drag?: boolean): void;
  position(row: Element | null): number;
  dispose(elements: Element[]): void;
}

declare global {
  interface Window {
    clipMotion?: Partial<ClipMotion>;
  }
}

function call<K extends keyof ClipMotion>(
  name: K,
  args: Parameters<ClipMotion[K]>,
): ReturnType<ClipMotion[K]> | undefined {
  const layer = typeof window === "undefined" ? undefined : window.clipMotion;
  const fn = layer?.[name] as ((...a: unknown[]) => ReturnType<ClipMotion[K]>) | undefined;
  if (typeof fn !== "function") return undefined;
  try {
    return fn.apply(layer, args);
  } catch {
    return undefined;
  }
}

export const motion = {
  enter: (target: Element | null, type: "panel" | "quick" | "menu" | "toast" = "panel", anchor?: Element | null) =>
    void call("enter", [target, type, anchor]),
  leave: (target: Element | null) => void call("leave", [target]),
  capture: (kind: "favorite" | "delete" | "undo"): ListSnapshot | null => call("capture", [kind]) ?? null,
  layout: (snapshot: ListSnapshot | null) => void call("layout", [snapshot]),
  starSource: (button: Element | null): StarSource | null => call("starSource", [button]) ?? null,
  favorite: (button: Element | null, saved: boolean, source: StarSource | null) =>
    void call("favorite", [button, saved, source]),
  origin: (element: Element | null): MotionOrigin | null => call("origin", [element]) ?? null,
  expand: (dialog: Element | null, origin: MotionOrigin | null) => void call("expand", [dialog, origin]),
  collapse: (dialog: Element | null, origin: MotionOrigin | null) => void call("collapse", [dialog, origin]),
  swipe: (row: Element | null, x: number, drag = false) => void call("swipe", [row, x, drag]),
  position: (row: Element | null): number => call("position", [row]) ?? 0,
  dispose: (elements: Element[]) => void call("dispose", [elements]),
};
