import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import "../src/preview/useHoverPreview";

beforeAll(() => {
  // The classic script as the entry document loads it.
  new Function(readFileSync(join(import.meta.dirname, "../src/motion/v3-preview.js"), "utf8"))();
  Object.defineProperty(window, "innerWidth", { configurable: true, value: 420 });
  Object.defineProperty(window, "innerHeight", { configurable: true, value: 460 });
});

function rect(element: Element, left: number, top: number, width: number, height: number) {
  element.getBoundingClientRect = () =>
    ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top }) as DOMRect;
}

// The card measures 322×200, or as tall as its maximum height allows.
function card(width = 322, height: number | "max" = 200) {
  const element = document.createElement("aside");
  Object.defineProperty(element, "offsetWidth", { get: () => width });
  Object.defineProperty(element, "offsetHeight", {
    get: () => (height === "max" ? parseFloat(element.style.maxHeight) : height),
  });
  return element;
}

function rowIn(top: number, bottom: number, panelWidth = 420) {
  const panel = document.createElement("main");
  panel.className = "panel";
  rect(panel, 0, 0, panelWidth, 460);
  const row = document.createElement("div");
  rect(row, 8, top, panelWidth - 16, bottom - top);
  panel.append(row);
  document.body.append(panel);
  return row;
}

describe("card placement", () => {
  it("timing", () => {
    expect(window.clipPreviewTiming).toEqual({ show: 380, transfer: 350, leave: 280 });
    expect(Object.isFrozen(window.clipPreviewTiming)).toBe(true);
  });

  it.each([
    [
      "a row in the upper half",
      120,
      171,
      card(),
      420,
      { placement: "below", maxHeight: "269px", left: "20px", top: "179px" },
    ],
    [
      "a row centred on the panel's centre",
      204.5,
      255.5,
      card(),
      420,
      { placement: "below", maxHeight: "184.5px", top: "263.5px" },
    ],
    ["a row in the lower half", 330, 381, card(), 420, { placement: "above", maxHeight: "310px", top: "122px" }],
    ["a short space above", 215, 266, card(322, "max"), 420, { placement: "above", maxHeight: "195px", top: "12px" }],
    ["a narrow panel", 120, 171, card(276), 300, { placement: "below", maxWidth: "276px", left: "12px" }],
  ])("%s", (_, top, bottom, element, panelWidth, expected) => {
    window.clipPreviewPosition!(element, rowIn(top, bottom, panelWidth));
    const placed = {
      placement: element.getAttribute("data-placement"),
      maxHeight: element.style.maxHeight,
      maxWidth: element.style.maxWidth,
      left: element.style.left,
      top: element.style.top,
    };
    expect(placed).toMatchObject(expected);
  });

  it("a row outside the panel sets nothing", () => {
    const element = card();
    const row = document.createElement("div");
    rect(row, 8, 120, 404, 51);
    document.body.append(row);
    window.clipPreviewPosition!(element, row);
    expect(element.getAttribute("data-placement")).toBeNull();
    expect(element.getAttribute("style")).toBeNull();
  });
});
