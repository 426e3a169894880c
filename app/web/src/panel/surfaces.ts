import { useMemo, useReducer } from "react";
import type { ClipboardItem } from "../host/types";
import type { MotionOrigin } from "../motion/motion";

// Which one surface lies over the list: a menu, a revealed row, a dialog or the detail view.
// Only one is open at a time, so opening any of them closes the others in the same step.

export type DialogKind = "createGroup" | "clearHistory" | "settings" | "manageGroups" | "devices";

export interface DialogOrigins {
  open: MotionOrigin | null;
  close: MotionOrigin | null;
}

export type Surface =
  | { kind: "none" }
  | { kind: "settingsMenu" }
  | { kind: "deviceMenu" }
  | { kind: "revealed"; id: string }
  | { kind: "dialog"; dialog: DialogKind; origins: DialogOrigins }
  | { kind: "detail"; item: ClipboardItem; origin: MotionOrigin | null; draft: string | null };

export type SurfaceKind = Surface["kind"];

export type SurfaceAction =
  | { type: "open"; surface: Exclude<Surface, { kind: "none" | "dialog" }> }
  // A dialog opened without origins keeps those of the dialog it replaces (settings and its
  // group manager are one dialog to the eye).
  | { type: "dialog"; dialog: DialogKind; origins?: DialogOrigins }
  | { type: "toggle"; kind: "settingsMenu" | "deviceMenu" }
  | { type: "close"; kinds: readonly SurfaceKind[] };

export const closed: Surface = { kind: "none" };
const noOrigins: DialogOrigins = { open: null, close: null };

export function surfaceReducer(state: Surface, action: SurfaceAction): Surface {
  switch (action.type) {
    case "open":
      return action.surface;
    case "dialog":
      return {
        kind: "dialog",
        dialog: action.dialog,
        origins: action.origins ?? (state.kind === "dialog" ? state.origins : noOrigins),
      };
    case "toggle":
      return state.kind === action.kind ? closed : { kind: action.kind };
    case "close":
      return action.kinds.includes(state.kind) ? closed : state;
  }
}

export interface Surfaces {
  surface: Surface;
  open: (surface: Exclude<Surface, { kind: "none" | "dialog" }>) => void;
  openDialog: (dialog: DialogKind, origins?: DialogOrigins) => void;
  toggle: (kind: "settingsMenu" | "deviceMenu") => void;
  // Closes the surface if it is one of `kinds`; any other open surface stays.
  close: (...kinds: SurfaceKind[]) => void;
  dialog: DialogKind | null;
  revealedId: string | null;
}

export function useSurfaces(): Surfaces {
  const [surface, dispatch] = useReducer(surfaceReducer, closed);
  // dispatch never changes, so neither do the actions.
  const actions = useMemo(
    () => ({
      open: (next: Exclude<Surface, { kind: "none" | "dialog" }>) => dispatch({ type: "open", surface: next }),
      openDialog: (dialog: DialogKind, origins?: DialogOrigins) => dispatch({ type: "dialog", dialog, origins }),
      toggle: (kind: "settingsMenu" | "deviceMenu") => dispatch({ type: "toggle", kind }),
      close: (...kinds: SurfaceKind[]) => dispatch({ type: "close", kinds }),
    }),
    [],
  );
  return {
    surface,
    ...actions,
    dialog: surface.kind === "dialog" ? surface.dialog : null,
    revealedId: surface.kind === "revealed" ? surface.id : null,
  };
}
