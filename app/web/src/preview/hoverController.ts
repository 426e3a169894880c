// The hover card's state machine: when a card opens for a row, when it closes, which answers count.
// Timers, the record fetch and the document checks are injected so the rules run without React.

import type { Notify } from "../ui/Toast";

export interface HoverTiming {
  show: number;
  transfer: number;
  leave: number;
}

export interface HoverDeps<T extends { id: string }> {
  timing: HoverTiming;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  fetch(id: string): Promise<T>;
  // The row is still part of the page.
  inDocument(row: Element): boolean;
  contains(container: Element, node: Node): boolean;
  show(item: T): void;
  // The card closes; `dispose` stops it without a closing effect (the detail view takes over).
  close(card: Element | null, dispose: boolean): void;
  notify: Notify;
  errorText(error: unknown): string;
}

export class HoverController<T extends { id: string }> {
  shownId: string | null = null;
  anchor: Element | null = null;
  card: Element | null = null;
  inCard = false;
  private showTimer: unknown = null;
  private hideTimer: unknown = null;
  private generation = 0;
  private disabled = false;

  constructor(private readonly deps: HoverDeps<T>) {}

  setDisabled(disabled: boolean): void {
    this.disabled = disabled;
    if (disabled) this.hide();
  }

  enter(item: T, pointerType: string, row: Element): void {
    if (this.disabled || pointerType === "touch") return;
    const generation = ++this.generation;
    this.clearTimers();
    this.inCard = false;
    this.anchor = row;
    if (this.shownId === item.id) return;
    this.showTimer = this.deps.setTimer(() => {
      this.showTimer = null;
      this.deps.fetch(item.id).then(
        (answer) => {
          if (generation !== this.generation || this.disabled || this.anchor !== row || !this.deps.inDocument(row))
            return;
          this.shownId = answer.id;
          this.deps.show(answer);
        },
        (error) => {
          if (generation !== this.generation) return;
          this.hide();
          this.deps.notify(this.deps.errorText(error), "error");
        },
      );
    }, this.deps.timing.show);
  }

  leave(): void {
    this.anchor = null;
    this.scheduleHide();
  }

  enterCard(): void {
    this.generation += 1;
    this.anchor = null;
    this.inCard = true;
    this.clearTimers();
  }

  leaveCard(): void {
    this.inCard = false;
    this.clear("hide");
    this.scheduleHide(this.deps.timing.leave);
  }

  hide(dispose = false): void {
    this.generation += 1;
    this.clearTimers();
    this.anchor = null;
    this.inCard = false;
    this.shownId = null;
    this.deps.close(this.card, dispose);
  }

  // Document listeners: a pointer moving over neither the anchor row nor the card lets it go.
  pointerMove(pointerType: string, target: EventTarget | null): void {
    if (pointerType === "touch" || !isNode(target)) return;
    if (this.anchor && this.deps.contains(this.anchor, target)) return;
    if (this.card && this.deps.contains(this.card, target)) return;
    this.anchor = null;
    this.inCard = false;
    this.scheduleHide();
  }

  pointerLeftDocument(): void {
    this.anchor = null;
    this.scheduleHide();
  }

  // Scrolling the list closes the card; scrolling inside the card does not.
  scrolled(target: EventTarget | null): void {
    if (this.card && isNode(target) && this.deps.contains(this.card, target)) return;
    this.hide();
  }

  private scheduleHide(delay = this.deps.timing.transfer): void {
    this.generation += 1;
    this.clear("show");
    if (this.hideTimer !== null) return;
    this.hideTimer = this.deps.setTimer(() => {
      this.hideTimer = null;
      if (this.anchor === null && !this.inCard) this.hide();
    }, delay);
  }

  private clear(which: "show" | "hide"): void {
    if (which === "show" && this.showTimer !== null) {
      this.deps.clearTimer(this.showTimer);
      this.showTimer = null;
    }
    if (which === "hide" && this.hideTimer !== null) {
      this.deps.clearTimer(this.hideTimer);
      this.hideTimer = null;
    }
  }

  private clearTimers(): void {
    this.clear("show");
    this.clear("hide");
  }
}

function isNode(target: EventTarget | null): target is Node {
  return target !== null && typeof (target as Node).nodeType === "number";
}
