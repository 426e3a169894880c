// Binds the hover state machine to React state, the card element and the document's listeners.
// The panel's own subscriptions close the card on "panel_geometry_changed".
import type { Notify } from "../ui/Toast";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from "react";
import { errorText, invokeDesktop } from "../host/bridge";
import { HoverController } from "./hoverController";
import { motion } from "../motion/motion";
import type { ClipboardItem } from "../host/types";

declare global {
  interface Window {
    clipPreviewTiming?: { show: number; transfer: number; leave: number };
    clipPreviewPosition?: (card: HTMLElement, row: HTMLElement) => void;
  }
}

const fallbackTiming = { show: 380, transfer: 350, leave: 280 };

export interface HoverPreview {
  item: ClipboardItem | null;
  card: (element: HTMLElement | null) => void;
  hide: (dispose?: boolean) => void;
  enter: (item: ClipboardItem, event: PointerEvent<HTMLElement>) => void;
  leave: () => void;
  enterCard: () => void;
  leaveCard: () => void;
}

export function useHoverPreview(disabled: boolean, notify: Notify): HoverPreview {
  const [item, setItem] = useState<ClipboardItem | null>(null);
  const notifyRef = useRef(notify);
  notifyRef.current = notify;
  const controllerRef = useRef<HoverController<ClipboardItem> | null>(null);
  if (controllerRef.current === null) {
    controllerRef.current = new HoverController<ClipboardItem>({
      timing: window.clipPreviewTiming ?? fallbackTiming,
      setTimer: (run, ms) => window.setTimeout(run, ms),
      clearTimer: (handle) => window.clearTimeout(handle as number),
      fetch: (id) => invokeDesktop<ClipboardItem>("get_item", { id }),
      inDocument: (row) => row.isConnected,
      contains: (container, node) => container.contains(node),
      show: setItem,
      close: (card, dispose) => {
        if (card) {
          if (dispose) motion.dispose([card]);
          else motion.leave(card);
        }
        setItem(null);
      },
      notify: (message) => notifyRef.current(message),
      errorText,
    });
  }
  const controller = controllerRef.current;

  useEffect(() => controller.setDisabled(disabled), [controller, disabled]);

  useEffect(() => {
    const move = (event: globalThis.PointerEvent) => controller.pointerMove(event.pointerType, event.target);
    const out = (event: MouseEvent) => {
      if (event.relatedTarget === null) controller.pointerLeftDocument();
    };
    const scroll = (event: Event) => controller.scrolled(event.target);
    const hideNow = () => controller.hide();
    const visibility = () => {
      if (document.visibilityState === "hidden") controller.hide();
    };
    document.addEventListener("pointermove", move, true);
    document.addEventListener("pointerout", out);
    document.addEventListener("scroll", scroll, true);
    document.addEventListener("visibilitychange", visibility);
    window.addEventListener("blur", hideNow);
    window.addEventListener("resize", hideNow);
    return () => {
      document.removeEventListener("pointermove", move, true);
      document.removeEventListener("pointerout", out);
      document.removeEventListener("scroll", scroll, true);
      document.removeEventListener("visibilitychange", visibility);
      window.removeEventListener("blur", hideNow);
      window.removeEventListener("resize", hideNow);
      controller.hide(true);
    };
  }, [controller]);

  // A new record's card is placed beside its row, then entered.
  useLayoutEffect(() => {
    const card = controller.card as HTMLElement | null;
    const row = controller.anchor as HTMLElement | null;
    if (!item || !card) return;
    if (row) window.clipPreviewPosition?.(card, row);
    motion.enter(card, "quick", row);
  }, [controller, item]);

  const card = useCallback((element: HTMLElement | null) => void (controller.card = element), [controller]);
  const hide = useCallback((dispose = false) => controller.hide(dispose), [controller]);
  const enter = useCallback(
    (record: ClipboardItem, event: PointerEvent<HTMLElement>) =>
      controller.enter(record, event.pointerType, event.currentTarget),
    [controller],
  );
  const leave = useCallback(() => controller.leave(), [controller]);
  const enterCard = useCallback(() => controller.enterCard(), [controller]);
  const leaveCard = useCallback(() => controller.leaveCard(), [controller]);
  return { item, card, hide, enter, leave, enterCard, leaveCard };
}
