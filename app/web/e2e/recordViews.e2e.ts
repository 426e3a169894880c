import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeHostControl, FakeRecord } from "../tests/fakeHost";
import { gridPicture } from "./png";
import { openPanel, useBrowser } from "./support";

const { browser, server } = useBrowser();
const now = Date.now();

function records(): Partial<FakeRecord>[] {
  const list: Partial<FakeRecord>[] = Array.from({ length: 12 }, (_, i) => ({
    id: `t${String(i).padStart(2, "0")}`,
    text: `第 ${i} 条：会议纪要与待办事项\n第二行内容 ${i}`,
    source: "Text Editor",
    capturedAt: now - i * 60_000,
  }));
  list.unshift(
    {
      id: "img",
      kind: "image",
      text: "",
      image: { width: 1280, height: 720, byteLength: 182_000 },
      source: "Screenshot",
      capturedAt: now - 30 * 60_000,
    },
    { id: "lnk", kind: "link", text: "https://example.com/a", source: "Firefox", capturedAt: now - 31 * 60_000 },
  );
  return list;
}

const calls = (page: Page, command: string) =>
  page.evaluate(
    (c) => (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost.callsOf(c).map((x) => x.args),
    command,
  );

const shots = fileURLToPath(new URL("../test-results/", import.meta.url));
async function shot(page: Page, name: string, selector?: string) {
  mkdirSync(shots, { recursive: true });
  const path = `${shots}${name}.png`;
  if (selector) await page.locator(selector).screenshot({ path });
  else await page.screenshot({ path });
  console.log(`${name} screenshot: ${path}`);
}

// The image record's stored PNGs: the full 1280×720 picture and its thumbnail.
const images = {
  img: { full: gridPicture(1280, 720).toString("base64"), thumbnail: gridPicture(320, 180, 0.25).toString("base64") },
};

async function open() {
  const opened = await openPanel(browser(), server(), { seed: { records: records(), images } });
  await opened.page.locator(".list .row").first().waitFor();
  return opened;
}

async function restOn(page: Page, id: string) {
  const box = (await page.locator(`#item-${id} .content`).boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 2 });
  const start = Date.now();
  await page.locator(".quicklook").waitFor();
  return Date.now() - start;
}

// The transform origins the card is entered with, as the motion layer sets them.
const watchOrigins = (page: Page) =>
  page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __origins: string[] }).__origins = seen;
    new MutationObserver(() => {
      const card = document.querySelector<HTMLElement>(".quicklook:not(.motion-ghost)");
      const origin = card?.style.transformOrigin;
      if (origin && seen.at(-1) !== origin) seen.push(origin);
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["style"] });
  });
const origins = (page: Page) => page.evaluate(() => (window as unknown as { __origins: string[] }).__origins.slice());

const rect = (page: Page, selector: string) =>
  page.locator(selector).evaluate((el) => el.getBoundingClientRect().toJSON() as DOMRect);

describe("record views in Chromium", () => {
  it("opens the card beside the hovered row, inside the panel's margins", async () => {
    const { page, close } = await open();
    await watchOrigins(page);
    const waited = await restOn(page, "t00");
    expect(waited).toBeGreaterThanOrEqual(370);
    const card = page.locator(".quicklook");
    expect(await card.getAttribute("data-placement")).toBe("below");
    const row = await rect(page, "#item-t00");
    const placed = await rect(page, ".quicklook");
    expect(placed.top).toBeCloseTo(row.bottom + 8, 0);
    expect(placed.left).toBeGreaterThanOrEqual(12);
    expect(placed.right).toBeLessThanOrEqual(408);
    const styles = await card.evaluate((el) => {
      const s = getComputedStyle(el);
      const area = getComputedStyle(el.querySelector("textarea")!);
      const facts = getComputedStyle(el.querySelector(".metadata")!);
      return {
        width: s.width,
        radius: s.borderTopLeftRadius,
        padding: s.paddingTop,
        z: s.zIndex,
        textarea: area.height,
        rowGap: facts.rowGap,
        columnGap: facts.columnGap,
      };
    });
    expect(styles).toEqual({
      width: "322px",
      radius: "13px",
      padding: "13px",
      z: "20",
      textarea: "100px",
      rowGap: "9px",
      columnGap: "15px",
    });
    // Below its row the card grows from its top edge.
    await page.waitForFunction(() => (window as unknown as { __origins: string[] }).__origins.length > 0);
    expect(await origins(page)).toEqual(["50% 0%"]);
    // Once entered it stands still for the picture.
    await page.waitForFunction(() => document.querySelector<HTMLElement>(".quicklook")?.style.transform === "");
    await shot(page, "card-below");

    // A row in the lower half gets its card above it.
    await page.mouse.move(5, 5);
    // The card and its closing animation's copy both go (two matches would break a locator's wait).
    await page.waitForFunction(() => document.querySelector(".quicklook") === null);
    const lower = await page.evaluate(() => {
      const panel = document.querySelector(".panel")!.getBoundingClientRect();
      const middle = (panel.top + panel.bottom) / 2;
      const row = [...document.querySelectorAll<HTMLElement>(".list .row")].find((r) => {
        const b = r.getBoundingClientRect();
        return (b.top + b.bottom) / 2 > middle && b.bottom < panel.bottom - 60;
      });
      return row?.dataset.id ?? null;
    });
    expect(lower).not.toBeNull();
    await restOn(page, lower!);
    expect(await card.getAttribute("data-placement")).toBe("above");
    // Above its row it grows from its bottom edge.
    await page.waitForFunction(() => (window as unknown as { __origins: string[] }).__origins.length > 1);
    expect((await origins(page)).at(-1)).toBe("50% 100%");
    await page.waitForFunction(() => document.querySelector<HTMLElement>(".quicklook")?.style.transform === "");
    const above = await rect(page, ".quicklook");
    const anchor = await rect(page, `#item-${lower}`);
    expect(above.bottom).toBeCloseTo(anchor.top - 8, 0);
    expect(above.top).toBeGreaterThanOrEqual(12);
    await shot(page, "card-above");
    await close();
  }, 60_000);

  it("shows the detail of a text and of an invalid link", async () => {
    const { page, close } = await open();
    await page.locator("#item-t00").focus();
    await page.keyboard.press("Space");
    await page.getByRole("dialog", { name: "内容详情" }).waitFor();
    const gap = await page
      .locator(".modal-body .metadata")
      .first()
      .evaluate((el) => getComputedStyle(el).rowGap);
    expect(gap).toBe("12px");
    await shot(page, "detail-text");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "内容详情" }).waitFor({ state: "detached" });

    await page.locator("#item-lnk").focus();
    await page.keyboard.press("Space");
    const box = page.getByRole("textbox", { name: "临时编辑本次复制内容" });
    await box.fill("ftp://example.com");
    await page.getByText("链接无效，仅支持 http 或 https 网页").waitFor();
    expect(await page.getByRole("button", { name: "前往链接" }).count()).toBe(0);
    await shot(page, "detail-invalid-link");
    await close();
  });

  it("opens the viewer from the detail image and zooms, pans and closes it", async () => {
    const { page, close } = await open();
    await page.locator("#item-img").focus();
    await page.keyboard.press("Space");
    const opener = page.getByRole("button", { name: "双击图片放大查看，或按 Enter 打开" });
    await opener.locator("img").waitFor();
    await shot(page, "detail-image");
    await opener.dblclick();
    const viewer = page.getByRole("dialog", { name: "图片查看" });
    await viewer.waitFor();
    const look = await viewer.evaluate((el) => ({
      bg: getComputedStyle(el).backgroundColor,
      z: getComputedStyle(el).zIndex,
    }));
    expect(look).toEqual({ bg: "rgb(247, 249, 252)", z: "35" });
    expect(await page.getByRole("button", { name: "缩小图片" }).isDisabled()).toBe(true);

    // Tab and Shift+Tab stay inside the viewer.
    const inViewer = () => page.evaluate(() => !!document.activeElement?.closest(".image-viewer"));
    for (let i = 0; i < 8; i += 1) await page.keyboard.press("Tab");
    expect(await inViewer()).toBe(true);
    for (let i = 0; i < 8; i += 1) await page.keyboard.press("Shift+Tab");
    expect(await inViewer()).toBe(true);
    await page.getByRole("button", { name: "关闭图片查看" }).focus();

    // At 100 % a wheel turn down changes nothing and scrolls nothing.
    const viewportBox = (await page.locator(".image-viewer-viewport").boundingBox())!;
    await page.mouse.move(viewportBox.x + viewportBox.width / 2, viewportBox.y + viewportBox.height / 2);
    await page.mouse.wheel(0, 100);
    await page.waitForTimeout(100);
    expect(await page.getByText("100%", { exact: true }).count()).toBe(1);

    const viewport = page.locator(".image-viewer-viewport");
    for (let i = 0; i < 4; i += 1) await page.keyboard.press("=");
    await page.getByText("200%", { exact: true }).waitFor();
    const area = (await viewport.boundingBox())!;
    const x = area.x + area.width * 0.3;
    const y = area.y + area.height * 0.4;
    // From the middle of the scroll range, so the anchored offsets need no clamping.
    await viewport.evaluate((el) =>
      el.scrollTo((el.scrollWidth - el.clientWidth) / 2, (el.scrollHeight - el.clientHeight) / 2),
    );
    await page.mouse.move(x, y);
    const before = await rect(page, ".image-viewer-canvas img");
    await page.mouse.wheel(0, 100);
    await page.getByText("164%", { exact: true }).waitFor();
    const after = await rect(page, ".image-viewer-canvas img");
    const drift = Math.abs(((x - before.left) / before.width) * after.width - (x - after.left));
    expect(drift).toBeLessThan(1);
    const driftY = Math.abs(((y - before.top) / before.height) * after.height - (y - after.top));
    expect(driftY).toBeLessThan(1);

    // Dragging pans above zoom 1.
    const scroll = () => viewport.evaluate((el) => [el.scrollLeft, el.scrollTop]);
    const start = await scroll();
    await page.mouse.down();
    await page.mouse.move(x - 30, y - 20, { steps: 4 });
    await page.mouse.up();
    const moved = await scroll();
    expect(moved[0]).toBeGreaterThan(start[0]);

    // The slider at 100 returns to the top left, and so does "0" from 200 %.
    await page.getByRole("slider", { name: "图片缩放比例" }).focus();
    await page.keyboard.press("Home");
    await page.getByText("100%", { exact: true }).waitFor();
    expect(await scroll()).toEqual([0, 0]);
    await page.getByRole("button", { name: "关闭图片查看" }).focus();
    for (let i = 0; i < 4; i += 1) await page.keyboard.press("=");
    await page.getByText("200%", { exact: true }).waitFor();
    await viewport.evaluate((el) => el.scrollTo(el.scrollWidth, el.scrollHeight));
    expect((await scroll())[0]).toBeGreaterThan(0);
    await page.keyboard.press("0");
    await page.getByText("100%", { exact: true }).waitFor();
    expect(await scroll()).toEqual([0, 0]);
    await page.mouse.down();
    await page.mouse.move(x - 30, y - 20, { steps: 4 });
    await page.mouse.up();
    expect(await scroll()).toEqual([0, 0]);
    await page.getByRole("slider", { name: "图片缩放比例" }).focus();
    await page.keyboard.press("End");
    await page.getByText("800%", { exact: true }).waitFor();
    expect(await page.getByRole("button", { name: "放大图片" }).isDisabled()).toBe(true);
    // At 800 % a wheel turn up changes nothing and the page does not scroll the viewport either.
    await viewport.evaluate((el) => el.scrollTo(400, 300));
    const held = await scroll();
    await page.mouse.wheel(0, -100);
    await page.waitForTimeout(100);
    expect(await scroll()).toEqual(held);
    expect(await page.getByText("800%", { exact: true }).count()).toBe(1);
    await page.keyboard.press("Home");
    for (let i = 0; i < 4; i += 1) await page.keyboard.press("=");
    await page.getByText("200%", { exact: true }).waitFor();
    await viewport.evaluate((el) =>
      el.scrollTo((el.scrollWidth - el.clientWidth) / 2, (el.scrollHeight - el.clientHeight) / 2),
    );
    await shot(page, "viewer");

    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
    expect(await page.getByRole("dialog", { name: "内容详情" }).isVisible()).toBe(true);
    // Enter on the focused image box opens the viewer too.
    await opener.focus();
    await page.keyboard.press("Enter");
    await viewer.waitFor();
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "内容详情" }).waitFor({ state: "detached" });
    expect(await calls(page, "get_image")).toEqual(expect.arrayContaining([{ id: "img", thumbnail: false }]));
    await close();
  }, 60_000);
});
