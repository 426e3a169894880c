import { useEffect, useRef, type RefObject } from "react";

// What counts as inside a surface: an element (its opener too, so that pressing the opener is
// left to the opener's own toggle) or a selector that an ancestor of the pressed node matches.
export type Inside = RefObject<Element | null> | string;

export function pressedInside(target: EventTarget | null, inside: readonly Inside[]): boolean {
  if (!(target instanceof Node)) return true;
  const element = target instanceof Element ? target : target.parentElement;
  return inside.some((part) =>
    typeof part === "string" ? element?.closest(part) != null : part.current?.contains(target) === true,
  );
}

// While `active`, a pointer press anywhere outside `inside` calls `outside`. The press is heard in
// the capture phase, before any handler of the pressed control can stop it.
export function useOutsidePress(active: boolean, inside: readonly Inside[], outside: () => void): void {
  const latest = useRef({ inside, outside });
  latest.current = { inside, outside };
  useEffect(() => {
    if (!active) return;
    const press = (event: PointerEvent) => {
      if (!pressedInside(event.target, latest.current.inside)) latest.current.outside();
    };
    document.addEventListener("pointerdown", press, true);
    return () => document.removeEventListener("pointerdown", press, true);
  }, [active]);
}
