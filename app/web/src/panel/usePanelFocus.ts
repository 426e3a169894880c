import { useCallback, useEffect, useRef, type RefObject } from "react";
import { focusables, keepFocus } from "../ui/focus";
import { focusSearchField } from "../ui/Modal";

// Where the focus goes while the panel is open, and where it comes back to when it is shown again.
export function usePanelFocus(
  panelRef: RefObject<HTMLDivElement | null>,
  listRef: RefObject<HTMLElement | null>,
  searchRef: RefObject<HTMLInputElement | null>,
) {
  const remembered = useRef<HTMLElement | null>(null);

  const remember = useCallback(() => {
    remembered.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }, []);

  const restore = useCallback(() => {
    const element = remembered.current;
    if (element && element.isConnected && element.offsetParent !== null && !element.closest("[inert]")) {
      element.focus({ preventScroll: true });
      return;
    }
    const dialogButton = panelRef.current?.querySelector<HTMLButtonElement>(
      ":scope > dialog[open] button:not(:disabled)",
    );
    if (dialogButton) dialogButton.focus({ preventScroll: true });
    else focusSearchField();
  }, [panelRef]);

  // A control that goes away under the focus hands it to where the keys work: the open dialog, the
  // selected row for a control of the list, otherwise the search field.
  useEffect(
    () =>
      keepFocus((lost) => {
        const dialog = panelRef.current?.querySelector<HTMLElement>(":scope > dialog[open]");
        if (dialog) return focusables(dialog)[0];
        const row = lost.closest(".list, .swipe-wrap")
          ? listRef.current?.querySelector<HTMLElement>('.row[tabindex="0"]')
          : null;
        return row ?? searchRef.current;
      }),
    [panelRef, listRef, searchRef],
  );

  return { remember, restore };
}
