// The pulse of the local-device dots, stepped by a timer of the page. A CSS animation of the
// same steps kept the web view's display link ticking at the display's rate for the whole
// pulse, though the dots change only eight times a cycle; this wakes the page at the steps
// alone. Each step sets `data-pulse` on the dots in view, and the stylesheet draws them for it:
// restyling a dot costs the same whether it is seen or not, so the rows scrolled away are left
// alone and brought to the current step as they come into view. All dots show the one level,
// so they stay in phase.
//
// It runs while a local dot is in view, the page is not at rest (rest.ts) and motion is
// welcome; otherwise no timer of it is pending and the dots stand whole.

const pulseCycleMs = 1800;

// Where in the cycle each level starts, as a share of it. The ease-in-out curve is drawn in four
// equal steps each way, each taken when the curve is halfway between two levels, and the cycle
// starts where the whole dot does. Every step costs the web view a rendering update of its
// own, most of it the same however little changed, so the steps are few: none is larger than
// 0.1125 of opacity or 0.36 px of the 6 px dot.
const steps: ReadonlyArray<readonly [at: number, level: number]> = [
  [0, 0],
  [0.246, 1],
  [0.3363, 2],
  [0.4098, 3],
  [0.5, 4],
  [0.746, 3],
  [0.8363, 2],
  [0.9098, 1],
];

const dots = new Set<Element>();
const inView = new Set<Element>();
let observer: IntersectionObserver | null = null;
let reducedMotion: MediaQueryList | null = null;
let atRest = false;
let timer: ReturnType<typeof setTimeout> | null = null;
let start = 0;
let level = 0;

function show(dot: Element) {
  if (level === 0) dot.removeAttribute("data-pulse");
  else dot.setAttribute("data-pulse", String(level));
}

// Shows the level for now and sleeps until the next step; the step is read from the clock,
// so a late timer lands on the right step and the cycle never drifts. Timers take whole
// milliseconds, and one cut short would wake before its step for nothing.
function advance() {
  const phase = (performance.now() - start) % pulseCycleMs;
  let i = steps.length - 1;
  while (steps[i][0] * pulseCycleMs > phase) --i;
  if (steps[i][1] !== level) {
    level = steps[i][1];
    inView.forEach(show);
  }
  const next = i + 1 < steps.length ? steps[i + 1][0] * pulseCycleMs : pulseCycleMs;
  timer = setTimeout(advance, Math.ceil(next - phase));
}

function update() {
  const wanted = inView.size > 0 && !atRest && !(reducedMotion?.matches ?? false);
  if (wanted === (timer !== null)) return;
  if (wanted) {
    start = performance.now();
    advance();
  } else {
    clearTimeout(timer ?? undefined);
    timer = null;
    level = 0;
    dots.forEach(show);
  }
}

function seen(entries: IntersectionObserverEntry[]) {
  for (const entry of entries) {
    if (!dots.has(entry.target)) continue;
    if (entry.isIntersecting) {
      inView.add(entry.target);
      show(entry.target);
    } else {
      inView.delete(entry.target);
    }
  }
  update();
}

// The ref of a local dot: it pulses from now on, while in view; the returned function ends that.
export function pulseDot(dot: Element | null): (() => void) | undefined {
  if (dot === null) return undefined;
  if (reducedMotion === null && typeof matchMedia === "function") {
    reducedMotion = matchMedia("(prefers-reduced-motion: reduce)");
    reducedMotion.addEventListener("change", update);
  }
  if (observer === null && typeof IntersectionObserver === "function") observer = new IntersectionObserver(seen);
  dots.add(dot);
  if (observer !== null) observer.observe(dot);
  else inView.add(dot);
  update();
  return () => {
    observer?.unobserve(dot);
    dot.removeAttribute("data-pulse");
    dots.delete(dot);
    inView.delete(dot);
    update();
  };
}

// Called by rest.ts whenever the page goes to rest or wakes.
export function setPulseAtRest(flag: boolean) {
  atRest = flag;
  update();
}

export function pulseRunning(): boolean {
  return timer !== null;
}
