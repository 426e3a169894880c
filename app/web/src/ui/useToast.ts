import { useCallback, useEffect, useRef, useState } from "react";
import type { Notify, ToastTone } from "./Toast";

const TOAST_MS = 2_400;

export interface ToastState {
  text: string;
  tone: ToastTone;
  // Counts every message, so that the same text told twice plays its entrance again.
  counter: number;
}

// The panel's last message, withdrawn a while after it was told; `notify` never changes.
export function useToast(): { toast: ToastState; notify: Notify } {
  const [toast, setToast] = useState<ToastState>({ text: "", tone: "success", counter: 0 });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const notify = useCallback<Notify>((message, tone = "success") => {
    setToast((t) => ({ text: message, tone, counter: t.counter + 1 }));
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setToast((t) => ({ ...t, text: "" })), TOAST_MS);
  }, []);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return { toast, notify };
}
