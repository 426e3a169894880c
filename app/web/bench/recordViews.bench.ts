// The record views' page side in Chromium on the built page, with the fake host (no bridge, no
// back end): the pointer's arrival on a row to the frame after the hover card first holds the
// record, Space to the frame after the detail view first holds a whole 1 MiB text, and Space to
// the detail view's 1920 × 1080 image decoded. The real program's figures come from
// record_views_bench (WebKitWebDriver); these show what the page itself spends. Twenty runs each by
// hand (`npm run bench`), two with QN_BENCH_SMOKE=1.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { gridPicture } from "../e2e/png";
import { openPanel, useBrowser } from "../e2e/support";

const runs = process.env.QN_BENCH_SMOKE ? 2 : 20;
const smoke = Boolean(process.env.QN_BENCH_SMOKE);
const { browser, server } = useBrowser();
const MEBIBYTE = 1_048_576;

// Prints the figures and answers the p95 for the check made once all three are printed.
function report(name: string, samples: number[], targetMs: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  console.log(`${name}: [${samples.map((s) => s.toFixed(0)).join(", ")}]`);
  console.log(
    `${name}: ${samples.length} runs, p50 ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms (target ≤ ${targetMs} ms)`,
  );
  return at(0.95);
}

const mebibyte = () => {
  const line = "Meeting notes and follow-ups for the week, with names, dates and a few numbers 0123456789.\n";
  let text = "quill bench mebibyte\n";
  while (text.length + line.length <= MEBIBYTE) text += line;
  return text + "x".repeat(MEBIBYTE - text.length);
};

// What the view must hold: the element, and the text length or image width it must have.
interface Ready {
  selector: string;
  length?: number;
  width?: number;
}

// Starts the clock on the row's first `event`, then answers the milliseconds to the frame after
// the one in which `ready` first holds (or to the image's decode).
async function measure(page: Page, id: string, event: string, ready: Ready, decode: boolean, act: () => Promise<void>) {
  // Armed before the input is sent, so its event cannot come first.
  await page.evaluate(
    ({ id, event, ready, decode }) => {
      (window as unknown as { __measure: Promise<number> }).__measure = new Promise<number>((resolve, reject) => {
        const row = document.getElementById(`item-${id}`)!;
        let start: number | null = null;
        row.addEventListener(event, () => void (start ??= performance.now()), { capture: true, once: true });
        const found = () => {
          const el = document.querySelector<HTMLElement>(ready.selector);
          if (!el) return null;
          if (ready.length !== undefined && (el as HTMLTextAreaElement).value.length !== ready.length) return null;
          if (ready.width !== undefined && (el as HTMLImageElement).naturalWidth !== ready.width) return null;
          return el;
        };
        const frame = () => {
          const el = start === null ? null : found();
          if (!el) return void requestAnimationFrame(frame);
          if (decode) (el as HTMLImageElement).decode().then(() => resolve(performance.now() - start!), reject);
          else requestAnimationFrame(() => resolve(performance.now() - start!));
        };
        requestAnimationFrame(frame);
      });
    },
    { id, event, ready, decode },
  );
  await act();
  return page.evaluate(() => (window as unknown as { __measure: Promise<number> }).__measure);
}

const calm = (page: Page) =>
  page.waitForFunction(() => !document.querySelector(".quicklook, dialog, .detail-morph, .motion-ghost"));

describe("record views benchmark (page side, Chromium)", () => {
  it("card drawn, 1 MiB detail filled, 1920 × 1080 image decoded", async () => {
    const full = gridPicture(1920, 1080);
    const records = [
      { id: "short", text: "quill bench short text" },
      { id: "big", text: mebibyte() },
      { id: "img", kind: "image", text: "", image: { width: 1920, height: 1080, byteLength: full.length } },
    ];
    const images = {
      img: { full: full.toString("base64"), thumbnail: gridPicture(320, 180, 1 / 6).toString("base64") },
    };
    const { page, close } = await openPanel(browser(), server(), { seed: { records, images } });
    await page.locator(".list .row").first().waitFor();
    const away = async () => {
      await page.mouse.move(200, 30);
      await calm(page);
    };

    const card: number[] = [];
    for (let i = 0; i < runs + 1; i += 1) {
      await away();
      const box = (await page.locator("#item-short .content").boundingBox())!;
      const ms = await measure(
        page,
        "short",
        "pointerenter",
        { selector: ".quicklook:not(.motion-ghost) textarea", length: 22 },
        false,
        () => page.mouse.move(box.x + box.width / 2, box.y + box.height / 2),
      );
      if (i > 0) card.push(ms);
    }
    await away();

    const detail = async (id: string, ready: Ready, decode: boolean) => {
      const samples: number[] = [];
      for (let i = 0; i < runs + 1; i += 1) {
        await calm(page);
        await page.locator(`#item-${id}`).focus();
        const ms = await measure(page, id, "keydown", ready, decode, () => page.keyboard.press("Space"));
        if (i > 0) samples.push(ms);
        await page.keyboard.press("Escape");
      }
      return samples;
    };
    const text = await detail("big", { selector: "dialog .modal-body textarea", length: MEBIBYTE }, false);
    const image = await detail("img", { selector: "dialog .modal-body img", width: 1920 }, true);

    // The first run of each warms the page's code paths and is not counted.
    const p95 = [
      report("pointer rest → card drawn (Chromium, fake host)", card, 430),
      report("Space → detail of a 1 MiB text filled (Chromium, fake host)", text, 400),
      report("Space → detail of a 1920 × 1080 image decoded (Chromium, fake host)", image, 400),
    ];
    await close();
    // The smoke run only shows that the measurement works; the figures count by hand.
    if (!smoke) expect(p95.map((ms, i) => ms <= [430, 400, 400][i])).toEqual([true, true, true]);
  });
});
