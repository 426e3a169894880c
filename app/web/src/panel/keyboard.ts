// The panel's key table as a pure function: which command a key press means in the panel's
// current state. The panel measures, focuses and scrolls; this decides.

export type KeyOrigin = "search" | "row" | "button" | "textarea" | "editable" | "select" | "other";

export interface KeyInput {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  repeat: boolean;
  isComposing: boolean;
}

export interface KeyState {
  detailOpen: boolean;
  dialogOpen: boolean;
  settingsMenuOpen: boolean;
  deviceMenuOpen: boolean;
  previewShown: boolean;
  rowRevealed: boolean;
  loading: boolean;
  listError: boolean;
  // Index of the selected record, -1 when none is selected.
  selectedIndex: number;
  count: number;
  hasNextCursor: boolean;
  searchText: string;
}

export type KeyCommand =
  | { type: "focusSearch" }
  | { type: "smartCopy" }
  | { type: "closeDeviceMenu" }
  | { type: "closePreview" }
  | { type: "closeSettingsMenu" }
  | { type: "hideRevealed" }
  | { type: "hidePanel" }
  // A navigation key that closes the card but moves nothing (loading, list error, empty list).
  | { type: "navigationBlocked" }
  | { type: "select"; index: number; focusRow: boolean }
  | { type: "loadMore"; focusRow: boolean }
  | { type: "paste" }
  | { type: "openDetail" }
  | { type: "revealDelete" };

// On Linux the primary modifier is Control alone.
export function isPrimaryModifier(event: Pick<KeyInput, "ctrlKey" | "altKey" | "metaKey" | "shiftKey">): boolean {
  return event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey;
}

const navigationKeys = new Set(["ArrowDown", "ArrowUp", "PageDown", "PageUp", "Home", "End"]);

// `page` is asked only for PageUp and PageDown, so the panel measures rows once per such press.
export function keyCommand(input: KeyInput, origin: KeyOrigin, state: KeyState, page: () => number): KeyCommand | null {
  const overlay = state.detailOpen || state.dialogOpen;
  const menuOpen = state.settingsMenuOpen || state.deviceMenuOpen;
  const hasSelection = state.selectedIndex >= 0 && state.count > 0;

  if (input.ctrlKey && !input.altKey && !input.metaKey && input.key.toLowerCase() === "f" && !input.isComposing) {
    return overlay ? null : { type: "focusSearch" };
  }
  if (input.key === "Enter" && isPrimaryModifier(input) && !input.isComposing && !input.repeat) {
    if (!overlay && !menuOpen && hasSelection && (origin === "search" || origin === "row"))
      return { type: "smartCopy" };
    return null;
  }
  if (input.isComposing || input.ctrlKey || input.altKey || input.metaKey || overlay) return null;

  if (input.key === "Escape") {
    if (state.deviceMenuOpen) return { type: "closeDeviceMenu" };
    if (state.previewShown) return { type: "closePreview" };
    if (state.settingsMenuOpen) return { type: "closeSettingsMenu" };
    if (state.rowRevealed) return { type: "hideRevealed" };
    return { type: "hidePanel" };
  }

  if (origin === "textarea" || origin === "editable" || origin === "button" || origin === "select" || menuOpen)
    return null;
  const fromSearch = origin === "search";

  if (navigationKeys.has(input.key)) {
    if (fromSearch && (input.key === "Home" || input.key === "End")) return null;
    if (state.loading || state.listError || state.count === 0) return { type: "navigationBlocked" };
    const last = state.count - 1;
    const i = Math.max(0, state.selectedIndex);
    if ((input.key === "ArrowDown" || input.key === "PageDown") && i === last && state.hasNextCursor) {
      return { type: "loadMore", focusRow: !fromSearch };
    }
    let index: number;
    switch (input.key) {
      case "Home":
        index = 0;
        break;
      case "End":
        index = last;
        break;
      case "PageDown":
        index = Math.min(last, i + page());
        break;
      case "PageUp":
        index = Math.max(0, i - page());
        break;
      case "ArrowDown":
        index = (i + 1) % state.count;
        break;
      default:
        index = (i - 1 + state.count) % state.count;
    }
    return { type: "select", index, focusRow: !fromSearch };
  }

  if (input.key === "Enter") {
    return hasSelection && !state.loading && !state.listError ? { type: "paste" } : null;
  }
  if (input.key === " " || input.key === "Spacebar") {
    if (hasSelection && (origin === "row" || (fromSearch && state.searchText === ""))) return { type: "openDetail" };
    return null;
  }
  if (input.key === "Delete") {
    return hasSelection && !fromSearch ? { type: "revealDelete" } : null;
  }
  return null;
}

// Rows that fit in the list, less one, so that a page step keeps one row of context.
export function pageSize(listHeight: number | null, rowHeight: number | null): number {
  const list = listHeight ?? 240;
  const row = rowHeight ?? 60;
  return Math.max(1, Math.floor(list / Math.max(1, row)) - 1);
}
