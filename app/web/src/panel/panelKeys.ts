import type { KeyboardEvent, RefObject } from "react";
import type { HoverPreview } from "../preview/useHoverPreview";
import { keyCommand, pageSize, type KeyOrigin } from "./keyboard";
import { nextFrame, type HistoryPageState } from "./useHistoryPage";
import type { PanelActions } from "./usePanelActions";
import type { Surfaces } from "./surfaces";

function keyOrigin(target: EventTarget | null): KeyOrigin {
  if (!(target instanceof HTMLElement)) return "other";
  if (target.id === "search") return "search";
  if (target.classList.contains("row")) return "row";
  if (target.tagName === "TEXTAREA") return "textarea";
  if (target.isContentEditable) return "editable";
  if (target.tagName === "BUTTON") return "button";
  if (target.tagName === "SELECT") return "select";
  return "other";
}

export interface PanelKeyContext {
  history: HistoryPageState;
  listError: string | null;
  surfaces: Surfaces;
  hover: HoverPreview;
  actions: PanelActions;
  listRef: RefObject<HTMLElement | null>;
  searchRef: RefObject<HTMLInputElement | null>;
  settingsButton: RefObject<HTMLButtonElement | null>;
}

// The panel's keys: the pure rules of keyboard.ts decide, this carries their command out.
export function panelKeyDown(
  event: KeyboardEvent<HTMLDivElement>,
  { history, listError, surfaces, hover, actions, listRef, searchRef, settingsButton }: PanelKeyContext,
) {
  const { records, selected } = history;
  const { surface, revealedId } = surfaces;
  const command = keyCommand(
    {
      key: event.key,
      ctrlKey: event.ctrlKey,
      altKey: event.altKey,
      metaKey: event.metaKey,
      shiftKey: event.shiftKey,
      repeat: event.repeat,
      isComposing: event.nativeEvent.isComposing,
    },
    keyOrigin(event.target),
    {
      detailOpen: surface.kind === "detail",
      dialogOpen: surface.kind === "dialog",
      settingsMenuOpen: surface.kind === "settingsMenu",
      deviceMenuOpen: surface.kind === "deviceMenu",
      previewShown: hover.item !== null,
      rowRevealed: revealedId !== null,
      loading: history.loading,
      listError: listError !== null,
      selectedIndex: selected ? records.indexOf(selected) : -1,
      count: records.length,
      hasNextCursor: history.nextCursor !== null,
      searchText: history.searchText,
    },
    () => {
      const firstWrap = listRef.current?.querySelector<HTMLElement>(".swipe-wrap");
      return pageSize(listRef.current ? listRef.current.clientHeight : null, firstWrap ? firstWrap.offsetHeight : null);
    },
  );
  if (!command) return;
  event.preventDefault();
  switch (command.type) {
    case "focusSearch":
      surfaces.close("settingsMenu", "deviceMenu");
      hover.hide();
      searchRef.current?.focus();
      searchRef.current?.select();
      break;
    case "smartCopy":
      if (selected) actions.smartCopy(selected);
      break;
    case "closeDeviceMenu":
      surfaces.close("deviceMenu");
      document.getElementById("deviceFilter")?.focus();
      break;
    case "closePreview":
      hover.hide();
      break;
    case "closeSettingsMenu":
      surfaces.close("settingsMenu");
      settingsButton.current?.focus();
      break;
    case "hideRevealed":
      surfaces.close("revealed");
      if (revealedId) document.getElementById(`item-${revealedId}`)?.focus();
      break;
    case "hidePanel":
      actions.hidePanel();
      break;
    case "navigationBlocked":
      hover.hide();
      break;
    case "loadMore":
      hover.hide();
      history.loadMore(command.focusRow, true);
      break;
    case "select":
      hover.hide();
      actions.selectIndex(command.index, command.focusRow);
      break;
    case "paste":
      if (selected) actions.activate(selected, "paste");
      break;
    case "openDetail":
      if (selected) actions.openDetail(selected);
      break;
    case "revealDelete": {
      const id = selected?.id;
      if (!id) break;
      surfaces.open({ kind: "revealed", id });
      nextFrame(() => document.getElementById(`delete-${id}`)?.focus());
      break;
    }
  }
}
