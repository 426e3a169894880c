import { useEffect, useRef, useState } from "react";
import { errorText, invokeDesktop, isDesktop } from "../host/bridge";
import type { Notify } from "../ui/Toast";

// Whether the panel stays shown when it loses the focus, as the back end holds it.
export function usePanelPin(notify: Notify) {
  const [pinned, setPinned] = useState(false);
  const [inFlight, setInFlight] = useState(false);
  const running = useRef(false);

  useEffect(() => {
    if (!isDesktop) return;
    let disposed = false;
    invokeDesktop<boolean>("get_panel_pinned").then(
      (value) => {
        if (!disposed) setPinned(value === true);
      },
      (reason) => {
        if (!disposed) notify(errorText(reason), "error");
      },
    );
    return () => {
      disposed = true;
    };
  }, [notify]);

  // One change at a time: a press while one is on its way is dropped.
  const toggle = () => {
    if (running.current) return;
    running.current = true;
    setInFlight(true);
    invokeDesktop<boolean>("set_panel_pinned", { enabled: !pinned })
      .then(
        (value) => {
          setPinned(value);
          notify(value ? "已保持显示" : "已恢复自动收起");
        },
        (reason) => notify(errorText(reason), "error"),
      )
      .finally(() => {
        running.current = false;
        setInFlight(false);
      });
  };

  return { pinned, inFlight, toggle };
}
