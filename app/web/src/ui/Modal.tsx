import { useEffect, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { canTakeFocus, focusables } from "./focus";
import { Icon } from "./Icon";
import { motion, type MotionOrigin } from "../motion/motion";

export interface ModalProps {
  title: string;
  close: () => void;
  closeLabel?: string;
  children?: ReactNode;
  origin?: MotionOrigin | null;
  closeOrigin?: MotionOrigin | null;
  immediate?: boolean;
  compact?: boolean;
}

export function focusSearchField() {
  document.getElementById("search")?.focus({ preventScroll: true });
}

// The dialog frame of the panel. It lies over the panel (shown non-modally, everything beside it
// made inert) and hands the focus back when it goes.
export function Modal({
  title,
  close,
  closeLabel = "关闭",
  children,
  origin = null,
  closeOrigin = null,
  immediate = false,
  compact = false,
}: ModalProps) {
  const dialogRef = useRef<HTMLDialogElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const created = useRef({ origin, closeOrigin, immediate });
  const closeRef = useRef(close);
  closeRef.current = close;

  useLayoutEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    const { origin: from, closeOrigin: to, immediate: still } = created.current;
    // The body holds the focus when the element that had it was just removed (a menu entry that
    // opened the dialog): nothing to return to then, so closing falls back to the search field.
    const active = document.activeElement;
    const remembered = active instanceof HTMLElement && active !== document.body ? active : null;
    const parent = dialog.parentElement;
    if (!dialog.open) dialog.show();
    if (parent) for (const child of parent.children) if (child !== dialog) child.setAttribute("inert", "");
    if (!still) motion.expand(dialog, from);
    closeButton.current?.focus({ preventScroll: true });
    const cancel = (event: Event) => {
      event.preventDefault();
      closeRef.current();
    };
    dialog.addEventListener("cancel", cancel);
    return () => {
      dialog.removeEventListener("cancel", cancel);
      if (!still) {
        if (to) motion.collapse(dialog, to);
        else motion.leave(dialog);
      }
      dialog.close();
      if (parent) for (const child of parent.children) child.removeAttribute("inert");
      if (canTakeFocus(remembered)) {
        remembered.focus({ preventScroll: true });
      } else {
        focusSearchField();
      }
    };
  }, []);

  const firstTitle = useRef(true);
  useEffect(() => {
    if (firstTitle.current) {
      firstTitle.current = false;
      return;
    }
    closeButton.current?.focus({ preventScroll: true });
  }, [title]);

  const onKeyDown = (event: KeyboardEvent<HTMLDialogElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      closeRef.current();
      return;
    }
    if (event.key !== "Tab" || !dialogRef.current) return;
    const items = focusables(dialogRef.current);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <dialog
      ref={dialogRef}
      className={compact ? "modal preview compact-confirm" : "modal preview"}
      aria-modal="true"
      aria-labelledby="modal-title"
      onKeyDown={onKeyDown}
    >
      <header className="modal-head">
        <h2 id="modal-title">{title}</h2>
        <button
          ref={closeButton}
          type="button"
          className="icon-button"
          aria-label={closeLabel}
          onClick={() => closeRef.current()}
        >
          <Icon name="x" />
        </button>
      </header>
      {children}
    </dialog>
  );
}
