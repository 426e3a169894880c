import { useLayoutEffect, useRef } from "react";
import type { ClipboardItem } from "../host/types";
import { motion, type ListSnapshot, type StarSource } from "../motion/motion";

// Row motion: a snapshot taken before a change is played once the list has been redrawn, and a
// star set or cleared flies from where it was pressed.
export function useRowMotion(records: ClipboardItem[]) {
  const pendingSnapshot = useRef<ListSnapshot | null>(null);
  const pendingStar = useRef<{ id: string; saved: boolean; source: StarSource | null } | null>(null);
  useLayoutEffect(() => {
    if (pendingSnapshot.current) {
      motion.layout(pendingSnapshot.current);
      pendingSnapshot.current = null;
    }
    const star = pendingStar.current;
    if (star) {
      pendingStar.current = null;
      const button =
        [...document.querySelectorAll("[data-star]")].find((el) => el.getAttribute("data-star") === star.id) ?? null;
      motion.favorite(button, star.saved, star.source);
    }
  }, [records]);
  return {
    capture: (kind: Parameters<typeof motion.capture>[0]) => {
      pendingSnapshot.current = motion.capture(kind);
    },
    star: (id: string, saved: boolean, source: StarSource | null) => {
      pendingStar.current = { id, saved, source };
    },
  };
}
