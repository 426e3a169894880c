// Where the focus may rest, and a keeper that never leaves it on the page body: keys reach the
// panel only through a focused element inside it, and the body has no key handler.

const focusableSelector = 'button, input, textarea, select, [tabindex="0"]';

export function displayed(element: HTMLElement): boolean {
  return element.getClientRects().length > 0 || element.offsetParent !== null;
}

export function canTakeFocus(element: Element | null): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    !(element as HTMLButtonElement).disabled &&
    !element.closest("[inert]") &&
    displayed(element)
  );
}

export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusableSelector)].filter(canTakeFocus);
}

// When the element that holds the focus is removed, disabled or hidden, the browser hands the
// focus to the body; the keeper then gives it to the place `fallback` names for the lost element.
// Some engines fire no focusout for a removed element, so removals are watched as well.
export function keepFocus(fallback: (lost: HTMLElement) => HTMLElement | null | undefined): () => void {
  let holder: HTMLElement | null = null;
  let queued = false;
  const mend = () => {
    queued = false;
    const active = document.activeElement;
    if (active !== null && active !== document.body) return;
    // A press on blank space also leaves the body focused; the element is still there to go back to.
    if (!holder || canTakeFocus(holder)) return;
    const lost = holder;
    holder = null;
    fallback(lost)?.focus({ preventScroll: true });
  };
  const queue = () => {
    if (queued) return;
    queued = true;
    queueMicrotask(mend);
  };
  const focusIn = (event: FocusEvent) => {
    if (event.target instanceof HTMLElement) holder = event.target;
  };
  const removals = new MutationObserver(queue);
  document.addEventListener("focusin", focusIn);
  document.addEventListener("focusout", queue);
  removals.observe(document.body, { childList: true, subtree: true });
  return () => {
    document.removeEventListener("focusin", focusIn);
    document.removeEventListener("focusout", queue);
    removals.disconnect();
  };
}
