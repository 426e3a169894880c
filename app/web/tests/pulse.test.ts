import type { Window as HappyWindow } from "happy-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { scrollIntoViewport } from "./fakeIntersection";

type Pulse = typeof import("../src/motion/pulse");

// Each test takes a fresh module, with its fresh state, on a fake clock that fakes
// performance.now() too.
let pulse: Pulse;
beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  vi.resetModules();
  pulse = await import("../src/motion/pulse");
});
afterEach(() => setReducedMotion(false));

// happy-dom re-reads its media features on a resize.
function setReducedMotion(flag: boolean) {
  (window as unknown as HappyWindow).happyDOM.settings.device.prefersReducedMotion = flag ? "reduce" : "no-preference";
  window.dispatchEvent(new Event("resize"));
}

const level = (dot: Element) => Number(dot.getAttribute("data-pulse") ?? 0);

// A local dot, pulsing and in view once the observer has reported it.
async function pulsingDot(): Promise<[Element, () => void]> {
  const dot = document.createElement("span");
  const release = pulse.pulseDot(dot)!;
  await Promise.resolve();
  return [dot, release];
}

// Every wake of the pulse's timer in the next `ms`, with its time and the level it left.
function wakes(dot: Element, ms: number): [number, number][] {
  const seen: [number, number][] = [];
  const until = performance.now() + ms;
  while (vi.getTimerCount() > 0) {
    vi.advanceTimersToNextTimer();
    if (performance.now() > until) break;
    seen.push([performance.now(), level(dot)]);
  }
  return seen;
}

// The levels of the ease-in-out pulse in four steps each way: the step each starts at, in ms of
// the 1.8 s cycle (whole ms, the timer's own).
const cycle: [number, number][] = [
  [443, 1],
  [606, 2],
  [738, 3],
  [900, 4],
  [1343, 3],
  [1506, 2],
  [1638, 1],
  [1800, 0],
];

describe("the device pulse", () => {
  it("steps through its levels at their times, once a step, without drifting", async () => {
    const t0 = performance.now();
    const [dot] = await pulsingDot();
    expect(level(dot)).toBe(0);
    const seen = wakes(dot, 10 * 1800).map(([at, l]): [number, number] => [at - t0, l]);
    const expected = Array.from({ length: 10 }, (_, n) =>
      cycle.map(([at, l]): [number, number] => [at + n * 1800, l]),
    ).flat();
    expect(seen).toEqual(expected);
  });

  // What stops it, and how it comes back: from a whole dot, at the cycle's first step.
  let dot: Element;
  let release = () => {};
  it.each<[string, () => void, () => Promise<unknown>]>([
    ["the page goes to rest", () => pulse.setPulseAtRest(true), async () => pulse.setPulseAtRest(false)],
    ["motion is reduced", () => setReducedMotion(true), async () => setReducedMotion(false)],
    ["its dot scrolls out of view", () => scrollIntoViewport(dot, false), async () => scrollIntoViewport(dot, true)],
    ["its dot goes away", () => release(), async () => ([dot, release] = await pulsingDot())],
  ])("stands whole with no timer while %s", async (_name, stop, resume) => {
    [dot, release] = await pulsingDot();
    vi.advanceTimersByTime(1000);
    expect(level(dot)).toBe(4);
    stop();
    expect(pulse.pulseRunning()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    expect(level(dot)).toBe(0);
    await resume();
    expect(pulse.pulseRunning()).toBe(true);
    const t0 = performance.now();
    const [first] = wakes(dot, 1800);
    expect([first[0] - t0, first[1]]).toEqual(cycle[0]);
  });

  it.each<[string, () => void]>([
    ["at rest", () => pulse.setPulseAtRest(true)],
    ["under reduced motion", () => setReducedMotion(true)],
  ])("does not start for a dot coming into view %s", async (_name, stop) => {
    stop();
    await pulsingDot();
    expect(pulse.pulseRunning()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("steps only the dots in view, and brings one coming into view to the current step", async () => {
    const [seenDot] = await pulsingDot();
    const [awayDot] = await pulsingDot();
    scrollIntoViewport(awayDot, false);
    vi.advanceTimersByTime(1000);
    expect([level(seenDot), level(awayDot)]).toEqual([4, 0]);
    scrollIntoViewport(awayDot, true);
    expect(level(awayDot)).toBe(4);
    // The last dot in view leaving stops it; every dot is left whole.
    scrollIntoViewport(seenDot, false);
    scrollIntoViewport(awayDot, false);
    expect(pulse.pulseRunning()).toBe(false);
    expect([level(seenDot), level(awayDot)]).toEqual([0, 0]);
  });
});
