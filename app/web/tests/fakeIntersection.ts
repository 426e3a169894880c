// happy-dom lays nothing out, and its IntersectionObserver never reports. This one reports every
// target in view soon after it is observed, as a browser does on its next frame, and a test
// can scroll a target out of view and back.
const observers = new Set<FakeIntersectionObserver>();

export class FakeIntersectionObserver {
  private readonly targets = new Set<Element>();

  constructor(private readonly callback: IntersectionObserverCallback) {
    observers.add(this);
  }

  observe(target: Element) {
    this.targets.add(target);
    queueMicrotask(() => this.report(target, true));
  }
  unobserve(target: Element) {
    this.targets.delete(target);
  }
  disconnect() {
    this.targets.clear();
  }
  takeRecords(): IntersectionObserverEntry[] {
    return [];
  }

  report(target: Element, isIntersecting: boolean) {
    if (!this.targets.has(target)) return;
    this.callback([{ target, isIntersecting } as IntersectionObserverEntry], this as unknown as IntersectionObserver);
  }
}

// Moves an observed element into view or out of it.
export function scrollIntoViewport(target: Element, inView: boolean) {
  for (const observer of observers) observer.report(target, inView);
}
