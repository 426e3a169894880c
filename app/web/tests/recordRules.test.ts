import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HoverController, type HoverDeps } from "../src/preview/hoverController";
import {
  anchoredScroll,
  boxHeight,
  boxSide,
  fitImage,
  imageOffset,
  sliderZoom,
  stepZoom,
  wheelPixels,
  wheelZoom,
  zoomPercent,
} from "../src/preview/imageMath";
import { pendingRecognitions, recognizeShared } from "../src/preview/ocrRequests";
import {
  byteSizeText,
  cardTime,
  detailTime,
  imageSizeText,
  kindLabel,
  sizeLabel,
  validWebLink,
} from "../src/preview/recordLabels";
import type { OcrText } from "../src/host/types";

const text = (value: string, kind = "text", richFormats?: string[]) => ({
  kind,
  text: value,
  image: null,
  richFormats,
});

describe("record labels", () => {
  it.each([
    [{ kind: "image", text: "", image: { width: 2, height: 3, byteLength: 9 } }, "PNG 图片"],
    [text("x", "text", ["HTML Format", "Rich Text Format"]), "富文本 / HTML · RTF"],
    [text("x", "link", ["HTML Format"]), "富文本 / HTML"],
    [text("x", "text", ["Rich Text Format"]), "富文本 / RTF"],
    [text("https://a.example", "link"), "链接 / 纯文本"],
    [text("x", "text", []), "纯文本"],
  ])("kindLabel %#", (item, label) => {
    expect(kindLabel(item)).toBe(label);
  });

  it.each([
    ["中", "3 字节 · UTF-8", "1 个字符"],
    ["a😀", "5 字节 · UTF-8", "2 个字符"],
    ["", "0 字节 · UTF-8", "0 个字符"],
  ])("%j measures %s and %s", (value, bytes, chars) => {
    expect(byteSizeText(value)).toBe(bytes);
    expect(sizeLabel({ text: value, image: null })).toBe(chars);
  });

  it("an image is sized in pixels and KiB", () => {
    expect(imageSizeText({ text: "", image: { width: 1920, height: 1080, byteLength: 1536 } })).toBe(
      "1920 × 1080 px · 1.5 KiB",
    );
  });

  it.each([
    [" https://Example.com/x ", "https://example.com/x"],
    ["http://a.example", "http://a.example/"],
    ["https://example.com/x\n", null],
    ["https://exa\u007fmple.com", null],
    ["ftp://example.com", null],
    ["https://", null],
    ["not a link", null],
    ["https://example.com/" + "a".repeat(16_385 - 20), null],
  ])("validWebLink(%j) = %j", (value, link) => {
    expect(validWebLink(value)).toBe(link);
  });

  it("the longest link accepted is 16,384 units", () => {
    const link = "https://example.com/" + "a".repeat(16_384 - 20);
    expect(validWebLink(link)).toBe(link);
  });

  it("times read in the zh-CN local form", () => {
    const zone = process.env.TZ;
    process.env.TZ = "Asia/Shanghai";
    try {
      expect(detailTime(1767571389000)).toBe("2026/1/5 08:03:09");
      expect(cardTime(1767571389000)).toBe("08:03:09");
    } finally {
      process.env.TZ = zone;
    }
  });
});

describe("image arithmetic", () => {
  it.each([
    [100, 400, true, 90, 110],
    [100, 400, false, 160, 186],
    [400, 100, true, 71, 91],
    [400, 100, false, 71, 97],
    [2000, 100, true, 60, 80],
  ])("%i×%i (thumbnail %s): K %i, box %i", (width, height, thumbnail, side, box) => {
    expect(boxSide({ width, height }, thumbnail)).toBe(side);
    expect(boxHeight(side, thumbnail)).toBe(box);
  });

  it("a record without pixel size gets the widest box", () => {
    expect(boxSide(null, true)).toBe(90);
    expect(boxSide(null, false)).toBe(160);
  });

  it("fits a large image inside the padding and never enlarges a small one", () => {
    const fit = fitImage({ width: 4000, height: 3000 }, 600, 400);
    expect(fit.scale).toBeCloseTo(0.12533, 5);
    expect(fit.width).toBeCloseTo(501.3, 1);
    expect(fit.height).toBeCloseTo(376, 6);
    expect(fitImage({ width: 100, height: 50 }, 600, 400)).toEqual({ scale: 1, width: 100, height: 50 });
  });

  it.each([
    [2, 100, 0, 1.6375],
    [8, -100, 0, 8],
    [1, 100, 0, 1],
  ])("wheel at zoom %s by %s px", (zoom, delta, mode, result) => {
    expect(wheelZoom(zoom, wheelPixels(delta, mode, 400))).toBeCloseTo(result, 4);
  });

  it.each([
    [3, 1, 48],
    [1, 2, 380],
    [-5, 0, -5],
  ])("a delta of %s in mode %s is %s px", (delta, mode, pixels) => {
    expect(wheelPixels(delta, mode, 380)).toBe(pixels);
  });

  it.each([
    [1.6375, 0.25, 1.89],
    [7.9, 0.25, 8],
    [1.1, -0.25, 1],
  ])("step %s by %s → %s", (zoom, step, result) => {
    expect(stepZoom(zoom, step)).toBe(result);
  });

  it("slider and percentage", () => {
    expect(sliderZoom(163)).toBe(1.63);
    expect(sliderZoom(50)).toBe(1);
    expect(zoomPercent(1.6375)).toBe(164);
  });

  it("a wheel step keeps the image point under the pointer", () => {
    // A 400 px wide image in a 600 px viewport at zoom 1 → doubled: 800 px, now overflowing.
    const before = imageOffset(600, 400);
    const after = imageOffset(600, 800);
    const x = 250;
    const left = anchoredScroll(0, x, 2, before, after);
    const pointBefore = (0 + x - before) / 400;
    const pointAfter = (left + x - after) / 800;
    expect(pointAfter).toBeCloseTo(pointBefore, 10);
    // Both overflowing: the padding stays and the point stays too.
    const again = anchoredScroll(left, x, 1.5, after, imageOffset(600, 1200));
    expect((again + x - 12) / 1200).toBeCloseTo(pointAfter, 10);
  });
});

describe("shared recognitions", () => {
  const answer: OcrText = { engineVersion: 1, text: "hello", language: "", recognizedAt: 1 };

  it("one call per id, language and force while it is pending, removed when it settles", async () => {
    let resolve: (value: OcrText) => void = () => {};
    const recognize = vi.fn(() => new Promise<OcrText>((done) => (resolve = done)));
    const first = recognizeShared("a", "", false, recognize);
    const second = recognizeShared("a", "", false, recognize);
    const forced = recognizeShared(
      "a",
      "",
      true,
      vi.fn(async () => answer),
    );
    expect(second).toBe(first);
    expect(recognize).toHaveBeenCalledTimes(1);
    expect(recognize).toHaveBeenCalledWith({ id: "a", language: null, force: false });
    resolve(answer);
    await expect(first).resolves.toBe(answer);
    await forced;
    expect(pendingRecognitions()).toBe(0);
    const again = recognizeShared("a", "", false, recognize);
    expect(recognize).toHaveBeenCalledTimes(2);
    resolve(answer);
    await again;
  });

  it("a failure reaches every sharer and frees the key", async () => {
    const recognize = vi.fn(async () => Promise.reject("识别失败"));
    const first = recognizeShared("b", "", false, recognize);
    const second = recognizeShared("b", "", false, recognize);
    await expect(first).rejects.toBe("识别失败");
    await expect(second).rejects.toBe("识别失败");
    expect(pendingRecognitions()).toBe(0);
  });
});

interface Item {
  id: string;
  text: string;
}

function hoverFixture() {
  const fetch = vi.fn<(id: string) => Promise<Item>>();
  const shown: (Item | null)[] = [];
  const notices: string[] = [];
  const connected = new Set<Element>();
  const deps: HoverDeps<Item> = {
    timing: { show: 380, transfer: 350, leave: 280 },
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    fetch,
    inDocument: (row) => connected.has(row),
    contains: (container, node) => container === node || container.contains(node),
    show: (item) => shown.push(item),
    close: () => shown.push(null),
    notify: (message) => notices.push(message),
    errorText: (error) => String(error),
  };
  const controller = new HoverController(deps);
  const row = (id: string) => {
    const element = document.createElement("div");
    element.id = id;
    connected.add(element);
    return element;
  };
  const current = () => [...shown].reverse().find(() => true) ?? null;
  return { controller, fetch, shown, notices, connected, row, current };
}

describe("hover controller", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const item = { id: "1", text: "one" };

  it("opens only after the pointer rests 380 ms", async () => {
    const f = hoverFixture();
    f.fetch.mockResolvedValue(item);
    f.controller.enter(item, "mouse", f.row("r1"));
    await vi.advanceTimersByTimeAsync(379);
    expect(f.fetch).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(f.fetch).toHaveBeenCalledExactlyOnceWith("1");
    expect(f.current()).toEqual(item);
  });

  it.each([
    ["the row was left", (f: ReturnType<typeof hoverFixture>) => f.controller.leave()],
    ["the row was removed", (f: ReturnType<typeof hoverFixture>, row: Element) => f.connected.delete(row)],
    [
      "the row was re-rendered",
      (f: ReturnType<typeof hoverFixture>) => f.controller.enter({ id: "2", text: "" }, "mouse", f.row("r2")),
    ],
    ["the list started loading", (f: ReturnType<typeof hoverFixture>) => f.controller.setDisabled(true)],
  ])("an answer arriving after %s is dropped", async (_, change) => {
    const f = hoverFixture();
    let answer: (value: Item) => void = () => {};
    f.fetch.mockReturnValue(new Promise((done) => (answer = done)));
    const row = f.row("r1");
    f.controller.enter(item, "mouse", row);
    await vi.advanceTimersByTimeAsync(380);
    change(f, row);
    answer(item);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.shown.filter(Boolean)).toEqual([]);
  });

  async function shownCard() {
    const f = hoverFixture();
    f.fetch.mockResolvedValue(item);
    const row = f.row("r1");
    const card = document.createElement("aside");
    card.append(document.createElement("textarea"));
    f.controller.card = card;
    f.controller.enter(item, "mouse", row);
    await vi.advanceTimersByTimeAsync(380);
    return { ...f, anchorRow: row, card };
  }

  it("moving into the card keeps it; leaving the card closes it 280 ms later", async () => {
    const f = await shownCard();
    f.controller.leave();
    await vi.advanceTimersByTimeAsync(349);
    f.controller.enterCard();
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.current()).toEqual(item);
    f.controller.leaveCard();
    await vi.advanceTimersByTimeAsync(279);
    expect(f.current()).toEqual(item);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.current()).toBeNull();
  });

  it("re-entering the shown row keeps the card without a new fetch", async () => {
    const f = await shownCard();
    f.controller.leave();
    f.controller.enter(item, "mouse", f.row("r1-again"));
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.fetch).toHaveBeenCalledTimes(1);
    expect(f.current()).toEqual(item);
  });

  it("a touch pointer never opens the card", async () => {
    const f = hoverFixture();
    f.fetch.mockResolvedValue(item);
    f.controller.enter(item, "touch", f.row("r1"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.fetch).not.toHaveBeenCalled();
  });

  it("a pointer moving over neither the row nor the card closes it after 350 ms", async () => {
    const f = await shownCard();
    f.controller.pointerMove("mouse", f.card.firstChild);
    f.controller.pointerMove("mouse", f.anchorRow);
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.current()).toEqual(item);
    f.controller.pointerMove("mouse", document.body);
    await vi.advanceTimersByTimeAsync(349);
    expect(f.current()).toEqual(item);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.current()).toBeNull();
  });

  it("scrolling inside the card keeps it; scrolling the list closes it at once", async () => {
    const f = await shownCard();
    f.controller.scrolled(f.card.firstChild);
    expect(f.current()).toEqual(item);
    f.controller.scrolled(document.body);
    expect(f.current()).toBeNull();
  });

  it("a failed fetch closes the card and says why", async () => {
    const f = hoverFixture();
    f.fetch.mockRejectedValue("记录已不存在");
    f.controller.enter(item, "mouse", f.row("r1"));
    await vi.advanceTimersByTimeAsync(380);
    expect(f.current()).toBeNull();
    expect(f.notices).toEqual(["记录已不存在"]);
  });

  it("while disabled nothing opens", async () => {
    const f = hoverFixture();
    f.fetch.mockResolvedValue(item);
    f.controller.setDisabled(true);
    f.controller.enter(item, "mouse", f.row("r1"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.fetch).not.toHaveBeenCalled();
  });
});
