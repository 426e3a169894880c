// The dialogs and views laid out at the panel's size: their text shown whole, their controls in
// reach and never under a scroll bar.
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeRecord, FakeSeed } from "../tests/fakeHost";
import { openPanel, surfaceFaults, useBrowser } from "./support";

const { browser, server } = useBrowser();
const now = Date.now();

function records(n: number): Partial<FakeRecord>[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `s${String(i).padStart(3, "0")}`,
    text: `第 ${i} 条复制内容：会议纪要、待办事项与草稿片段`,
    capturedAt: now - i * 60_000,
  }));
}

const image = {
  id: "pic",
  kind: "image",
  text: "",
  image: { width: 1280, height: 720, byteLength: 182_000 },
  capturedAt: now - 30_000,
};
const seed: FakeSeed = { records: [image, ...records(40)], groups: [{ id: "group-1", name: "工作", createdAt: 1 }] };

async function open(extra: FakeSeed = {}) {
  const opened = await openPanel(browser(), server(), { seed: { ...seed, ...extra } });
  await opened.page.locator(".list .row").first().waitFor();
  return opened;
}

const shots = fileURLToPath(new URL("../test-results/", import.meta.url));
async function shot(page: Page, name: string) {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: `${shots}${name}.png`, omitBackground: true });
}

// The real dialog, once the opening morph's copy has gone.
async function settled(page: Page, name: string) {
  await page.getByRole("dialog", { name }).waitFor();
  await page.waitForFunction(() => !document.querySelector("body > .detail-morph, body > .motion-ghost"));
}

// The parts of a scrolling box that its content does not fit into, and each text element of it
// that is not shown whole inside the box.
const squeezed = (page: Page, selector: string) =>
  page.locator(selector).evaluate((box) => {
    const outer = box.getBoundingClientRect();
    const cut = [...box.querySelectorAll<HTMLElement>("p, span, strong, label, h3")]
      .filter((el) => el.textContent!.trim() !== "")
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.top < outer.top - 0.5 || r.bottom > outer.bottom + 0.5;
      })
      .map((el) => el.textContent!.trim().slice(0, 12));
    return { hidden: box.scrollHeight - box.clientHeight, cut };
  });

describe("the surfaces at the panel's size", () => {
  it("shows the clear-history dialog's notes whole", async () => {
    const { page, close } = await open();
    await page.locator("#settings").click();
    await page.getByRole("menuitem", { name: "清理普通历史" }).click();
    await settled(page, "清理普通历史");
    expect(await squeezed(page, "dialog[open] .modal-body")).toEqual({ hidden: 0, cut: [] });
    await shot(page, "clear-history");
    // The dialog sits inside the panel with its actions below the notes.
    const [dialog, panel, actions] = await Promise.all(
      ["dialog[open]", ".panel", "dialog[open] .detail-actions"].map((s) =>
        page.locator(s).evaluate((el) => el.getBoundingClientRect().toJSON() as DOMRect),
      ),
    );
    expect(dialog.top).toBeGreaterThanOrEqual(panel.top);
    expect(dialog.bottom).toBeLessThanOrEqual(panel.bottom);
    expect(actions.bottom).toBeLessThanOrEqual(dialog.bottom);
    await close();
  });

  it("keeps the create-group form's button in view above a long picker", async () => {
    const { page, close } = await open({ records: records(100) });
    await page.getByRole("button", { name: "创建分组" }).click();
    await settled(page, "创建分组");
    await page.locator(".group-pick").nth(59).waitFor();
    const [dialog, submit] = await Promise.all(
      ["dialog[open]", "dialog[open] button[type=submit]"].map((s) =>
        page.locator(s).evaluate((el) => el.getBoundingClientRect().toJSON() as DOMRect),
      ),
    );
    expect(submit.top).toBeGreaterThanOrEqual(dialog.top);
    expect(submit.bottom).toBeLessThanOrEqual(dialog.bottom);
    // The button is the one under the pointer there, not covered by the picker.
    await page.locator("#groupName").fill("稍后阅读");
    await page.mouse.click(submit.x + submit.width / 2, submit.y + submit.height / 2);
    await page.waitForFunction(
      () => document.querySelector(".toast-message")?.textContent === "已创建「稍后阅读」分组",
    );
    await close();
  });

  it("keeps the card's copy button in view when the card is short of room below its row", async () => {
    const { page, close } = await open();
    // The lowest row of the upper half: its card goes below it, into the least room.
    const id = await page.evaluate(() => {
      const panel = document.querySelector(".panel")!.getBoundingClientRect();
      const middle = (panel.top + panel.bottom) / 2;
      const upper = [...document.querySelectorAll<HTMLElement>(".list .row")].filter((r) => {
        const b = r.getBoundingClientRect();
        return (b.top + b.bottom) / 2 <= middle;
      });
      return upper.at(-1)!.dataset.id!;
    });
    const box = (await page.locator(`#item-${id} .content`).boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 2 });
    await page.locator(".quicklook:not(.motion-ghost)").waitFor();
    await page.waitForFunction(
      () => document.querySelector<HTMLElement>(".quicklook:not(.motion-ghost)")?.style.transform === "",
    );
    expect(await page.locator(".quicklook:not(.motion-ghost)").getAttribute("data-placement")).toBe("below");
    const shown = await page.evaluate(() => {
      const card = document.querySelector<HTMLElement>(".quicklook:not(.motion-ghost)")!;
      const button = card.querySelector<HTMLButtonElement>(".quick-foot button")!;
      const b = button.getBoundingClientRect();
      return {
        scrolls: card.scrollHeight > card.clientHeight,
        hit: document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) === button,
      };
    });
    expect(shown).toEqual({ scrolls: true, hit: true });
    await shot(page, "card-short-of-room");
    await close();
  });

  // Every dialog and view at the panel's size: a screenshot of each (test-results/), no text cut
  // without its ellipsis, no box squeezed, no control under a scroll bar.
  const menu = (entry: string) => async (page: Page) => {
    await page.locator("#settings").click();
    await page.getByRole("menuitem", { name: entry }).click();
  };
  const views: [string, (page: Page) => Promise<void>, string, string][] = [
    ["panel", async () => {}, ".panel", "surface-panel"],
    [
      "detail",
      async (page) => {
        await page.locator("#item-s001").focus();
        await page.keyboard.press("Space");
        await settled(page, "内容详情");
      },
      "dialog[open]",
      "surface-detail",
    ],
    [
      "image viewer",
      async (page) => {
        await page.locator("#item-pic").focus();
        await page.keyboard.press("Space");
        await settled(page, "内容详情");
        await page.getByRole("button", { name: "双击图片放大查看，或按 Enter 打开" }).dblclick();
        await page.getByRole("dialog", { name: "图片查看" }).waitFor();
      },
      "dialog[open]",
      "surface-image-viewer",
    ],
    [
      "settings",
      async (page) => {
        await menu("设置")(page);
        await settled(page, "设置");
      },
      "dialog[open]",
      "surface-settings",
    ],
    [
      "group manager",
      async (page) => {
        await menu("设置")(page);
        await settled(page, "设置");
        await page.getByRole("button", { name: /管理分组/ }).click();
        await page.getByRole("dialog", { name: "管理分组" }).waitFor();
      },
      "dialog[open]",
      "surface-group-manager",
    ],
    [
      "create group",
      async (page) => {
        await page.getByRole("button", { name: "创建分组" }).click();
        await settled(page, "创建分组");
        await page.locator(".group-pick").first().waitFor();
      },
      "dialog[open]",
      "surface-create-group",
    ],
    [
      "clear history",
      async (page) => {
        await menu("清理普通历史")(page);
        await settled(page, "清理普通历史");
      },
      "dialog[open]",
      "surface-clear-history",
    ],
  ];
  it.each(views)("shows the %s whole", async (_name, show, root, file) => {
    const { page, close } = await open();
    await show(page);
    await page.waitForFunction(() => !document.querySelector("body > .motion-ghost, body > .detail-morph"));
    await shot(page, file);
    expect(await surfaceFaults(page, root)).toEqual([]);
    await close();
  });
});
