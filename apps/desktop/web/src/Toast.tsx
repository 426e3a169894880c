import { useLayoutEffect, useRef } from "react";
import { Icon } from "./Icon";
import { motion } from "./motion";

export interface ToastProps {
  text: string;
  counter: number;
  hasUndo: boolean;
  busy: boolean;
  undo: () => void;
}

// The panel's one status line: the last message, and the undo button while an offer stands.
export function Toast({ text, counter, hasUndo, busy, undo }: ToastProps) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    motion.enter(ref.current, "toast");
  }, [text, counter, hasUndo]);
  return (
    <div ref={ref} className="toast show" role="status" aria-live="polite">
      <span className="toast-mark" aria-hidden="true">
        <Icon name={hasUndo ? "undo-2" : "check"} />
      </span>
      <span className="toast-message">{text || (hasUndo ? "可撤销上次删除" : "")}</span>
      {hasUndo && (
        <button type="button" className="toast-undo" disabled={busy} onClick={undo}>
          撤销
        </button>
      )}
    </div>
  );
}
