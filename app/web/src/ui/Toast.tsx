import { useLayoutEffect, useRef } from "react";
import { Icon } from "./Icon";
import { motion } from "../motion/motion";

// What a toast reports: its mark says so before its text is read, so a failure never wears the ✓.
export type ToastTone = "success" | "info" | "warning" | "error";
export type Notify = (message: string, tone?: ToastTone) => void;

export interface ToastProps {
  text: string;
  tone: ToastTone;
  counter: number;
  hasUndo: boolean;
  busy: boolean;
  undo: () => void;
}

const marks: Record<ToastTone, string> = { success: "check", info: "info", warning: "alert", error: "x" };

function markOf(text: string, tone: ToastTone, hasUndo: boolean): string {
  if (text === "" || (hasUndo && (tone === "success" || tone === "info"))) return "undo-2";
  return marks[tone];
}

// The panel's one status line: the last message, and the undo button while an offer stands.
export function Toast({ text, tone, counter, hasUndo, busy, undo }: ToastProps) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    motion.enter(ref.current, "toast");
  }, [text, counter, hasUndo]);
  const shownTone = text === "" ? "success" : tone;
  return (
    <div ref={ref} className="toast show" data-tone={shownTone} role="status" aria-live="polite">
      <span className="toast-mark" aria-hidden="true">
        <Icon name={markOf(text, tone, hasUndo)} />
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
