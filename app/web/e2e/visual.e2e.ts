// The final values of the settings and group surfaces, the stacking order and the adaptations,
// read from the built page; and screenshots of the pages in the dialog.
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeRecord, FakeSeed } from "../tests/fakeHost";
import { openPanel, useBrowser, type OpenOptions } from "./support";

const { browser, server } = useBrowser();

const now = Date.now();
const sources = ["Terminal", "Firefox", "Text Editor", "Files"];
function records(n: number): Partial<FakeRecord>[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `r${String(i).padStart(3, "0")}`,
    text: i === 2 ? "" : `第 ${i} 条复制内容：会议纪要、待办事项与草稿片段`,
    source: sources[i % sources.length],
    device: i % 3 === 1 ? "Pixel 8" : "这台电脑",
    capturedAt: now - i * 7 * 60_000,
  }));
}

const seed: FakeSeed = {
  records: records(30),
  groups: [
    { id: "group-1", name: "工作", createdAt: 1 },
    { id: "group-2", name: "灵感", createdAt: 2 },
    { id: "group-3", name: "一个很长很长的分组名称", createdAt: 3 },
  ],
  members: { "group-1": ["r000", "r001"], "group-2": ["r000"] },
  settings: { excludedApps: ["google-chrome", "keepassxc"] },
  autostart: false,
};

async function open(options: OpenOptions = {}) {
  const opened = await openPanel(browser(), server(), { seed, ...options });
  await opened.page.locator(".list .row").first().waitFor();
  return opened;
}

const shots = fileURLToPath(new URL("../test-results/", import.meta.url));
async function shot(page: Page, name: string) {
  mkdirSync(shots, { recursive: true });
  await page.waitForFunction(() => !document.querySelector("body > .motion-ghost, body > .detail-morph"));
  const path = `${shots}${name}.png`;
  await page.screenshot({ path, omitBackground: true });
  console.log(`${name} screenshot: ${path}`);
}

async function openSettings(page: Page) {
  await page.locator("#settings").click();
  await page.getByRole("menuitem", { name: "设置" }).click();
  await page.getByRole("dialog", { name: "设置" }).waitFor();
  // Read the real dialog, not the copy the opening morph shows for a moment.
  await page.waitForFunction(() => !document.querySelector("body > .detail-morph"));
}

const styleOf = (page: Page, selector: string, props: string[], pseudo?: string) =>
  page
    .locator(selector)
    .first()
    .evaluate(
      (el, [names, after]) => {
        const cs = getComputedStyle(el, (after as string | undefined) ?? null);
        return Object.fromEntries((names as string[]).map((p) => [p, cs.getPropertyValue(p)]));
      },
      [props, pseudo] as const,
    );

describe("the visual system in Chromium", () => {
  it("draws the settings page, the switch and the save bar with their final values", async () => {
    const { page, close } = await open();
    await openSettings(page);
    expect(
      await styleOf(page, ".switch-track", ["width", "height", "background-color", "border-top-left-radius"]),
    ).toEqual({
      width: "28px",
      height: "16px",
      "background-color": "rgb(200, 205, 213)",
      "border-top-left-radius": "999px",
    });
    expect(
      await styleOf(page, ".switch-track", ["width", "height", "left", "top", "background-color"], "::after"),
    ).toEqual({
      width: "12px",
      height: "12px",
      left: "2px",
      top: "2px",
      "background-color": "rgb(255, 255, 255)",
    });
    await page.getByRole("switch", { name: "开机时启动" }).click();
    await page.waitForFunction(
      () => getComputedStyle(document.querySelector(".switch-track")!).backgroundColor === "rgb(76, 145, 237)",
    );
    await page.waitForFunction(
      () =>
        getComputedStyle(document.querySelector(".switch-track")!, "::after").transform === "matrix(1, 0, 0, 1, 12, 0)",
    );
    expect(
      await styleOf(page, ".settings-savebar .primary", [
        "min-height",
        "border-top-left-radius",
        "font-size",
        "font-weight",
        "color",
      ]),
    ).toEqual({
      "min-height": "39px",
      "border-top-left-radius": "9px",
      "font-size": "11px",
      "font-weight": "600",
      color: "rgb(255, 255, 255)",
    });
    expect(await styleOf(page, ".settings-savebar", ["position", "bottom"])).toEqual({
      position: "sticky",
      bottom: "-8px",
    });
    expect(await styleOf(page, "#shortcut", ["max-width", "border-top-left-radius", "background-color"])).toEqual({
      "max-width": "180px",
      "border-top-left-radius": "6px",
      "background-color": "rgb(251, 252, 255)",
    });
    expect(await styleOf(page, "#retention", ["max-width"])).toEqual({ "max-width": "180px" });
    expect(await styleOf(page, "#excluded", ["height", "resize", "font-size"])).toEqual({
      height: "68px",
      resize: "vertical",
      "font-size": "11px",
    });
    expect(await styleOf(page, ".settings-body .note", ["font-size", "color"])).toEqual({
      "font-size": "10px",
      color: "rgb(142, 153, 168)",
    });
    expect(await styleOf(page, ".setting-row", ["padding-top", "border-bottom-color"])).toEqual({
      "padding-top": "12px",
      "border-bottom-color": "rgb(237, 240, 244)",
    });
    // The toast lies inside the dialog, above it.
    expect(await styleOf(page, ".panel dialog .toast", ["bottom", "z-index"])).toEqual({
      bottom: "12px",
      "z-index": "40",
    });
    await shot(page, "settings-page");

    await page.getByRole("button", { name: /管理分组/ }).click();
    await page.getByRole("dialog", { name: "管理分组" }).waitFor();
    expect(await styleOf(page, ".group-manager-name", ["font-size", "font-weight", "text-overflow"])).toEqual({
      "font-size": "12px",
      "font-weight": "500",
      "text-overflow": "ellipsis",
    });
    expect(await styleOf(page, ".group-manager .danger-text", ["color"])).toEqual({ color: "rgb(207, 90, 102)" });
    await page.locator(".managed-group").nth(1).getByRole("button", { name: "删除" }).click();
    await shot(page, "group-manager");
    await close();
  });

  it("draws the create form with its picker and the detail view with its membership", async () => {
    const { page, close } = await open();
    await page.getByRole("button", { name: "创建分组" }).click();
    await page.getByRole("dialog", { name: "创建分组" }).waitFor();
    await page.locator(".group-pick").first().waitFor();
    expect(await styleOf(page, "#groupName", ["height", "font-size", "border-top-color"])).toEqual({
      height: "36px",
      "font-size": "12px",
      "border-top-color": "rgb(137, 185, 249)",
    });
    await page.getByRole("button", { name: "创建分组", exact: true }).last().click();
    await page.waitForFunction(() => document.getElementById("groupError")?.textContent === "请输入分组名称");
    expect(await styleOf(page, ".group-error", ["color", "font-size", "min-height"])).toEqual({
      color: "rgb(209, 98, 112)",
      "font-size": "10px",
      "min-height": "14px",
    });
    expect(await styleOf(page, ".group-pick", ["min-height"])).toEqual({ "min-height": "36px" });
    await page.locator(".group-pick input").nth(0).check();
    await page.locator(".group-pick input").nth(3).check();
    await page.locator("#groupName").fill("稍后阅读");
    await shot(page, "create-group");
    await page.getByRole("button", { name: "关闭", exact: true }).click();

    await page.locator("#item-r000").focus();
    await page.keyboard.press(" ");
    await page.getByRole("dialog", { name: "内容详情" }).waitFor();
    await page.waitForFunction(() => !document.querySelector("body > .detail-morph"));
    await page.getByRole("group", { name: "加入分组" }).getByRole("checkbox", { name: "工作" }).waitFor();
    expect(await styleOf(page, ".group-membership legend", ["font-size", "font-weight", "color"])).toEqual({
      "font-size": "10px",
      "font-weight": "600",
      color: "rgb(145, 160, 178)",
    });
    expect(await styleOf(page, ".group-membership", ["border-top-style", "margin-top"])).toEqual({
      "border-top-style": "none",
      "margin-top": "16px",
    });
    await page.locator("dialog .group-membership").scrollIntoViewIfNeeded();
    await shot(page, "detail-membership");
    await close();
  });

  it("stacks the surfaces in their order", async () => {
    const { page, close } = await open();
    const z = (selector: string) => styleOf(page, selector, ["z-index"]).then((s) => Number(s["z-index"]));
    await page.getByRole("button", { name: "保持显示" }).click();
    await page.locator(".toast.show").waitFor();
    expect(await styleOf(page, ".toast", ["bottom", "z-index"])).toEqual({ bottom: "48px", "z-index": "50" });
    const order = {
      dragStrip: await z(".drag-handle"),
      row: await z(".row"),
      deleteButton: await z(".swipe-delete"),
      deviceMenu: await z(".device-filter-menu"),
    };
    await page.locator("#settings").click();
    const menu = await z(".menu");
    await page.getByRole("menuitem", { name: "设置" }).click();
    await page.waitForFunction(() => !document.querySelector("body > .detail-morph"));
    const dialog = await z(".panel dialog");
    expect({ ...order, menu, dialog }).toEqual({
      dragStrip: 2,
      row: 1,
      deleteButton: 0,
      deviceMenu: 25,
      menu: 9,
      dialog: 8,
    });
    await close();
  });

  it("borders the panel, the dialog and the selected row in the system text colour with forced colours", async () => {
    const { page, close } = await open();
    await page.emulateMedia({ forcedColors: "active" });
    const text = await page.evaluate(() => {
      const probe = document.createElement("div");
      probe.style.color = "CanvasText";
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    });
    const border = ["border-top-width", "border-top-style", "border-top-color"];
    const want = { "border-top-width": "1px", "border-top-style": "solid", "border-top-color": text };
    expect(await styleOf(page, ".panel", border)).toEqual(want);
    expect(await styleOf(page, ".row.selected", border)).toEqual(want);
    await openSettings(page);
    expect(await styleOf(page, ".panel dialog", border)).toEqual(want);
    await close();
  });

  it("switches every transition off with reduced motion and keeps the pressed scale", async () => {
    const { page, close } = await open({ reducedMotion: true });
    await openSettings(page);
    expect(await styleOf(page, ".switch-track", ["transition-duration"])).toEqual({ "transition-duration": "0s" });
    expect(await styleOf(page, ".switch-track", ["transition-duration"], "::after")).toEqual({
      "transition-duration": "0s",
    });
    expect(await styleOf(page, ".settings-savebar .primary", ["transition-duration"])).toEqual({
      "transition-duration": "0s",
    });
    const save = (await page.locator(".settings-savebar .primary").boundingBox())!;
    await page.mouse.move(save.x + save.width / 2, save.y + save.height / 2);
    await page.mouse.down();
    expect(await styleOf(page, ".settings-savebar .primary", ["transform"])).toEqual({
      transform: "matrix(0.96, 0, 0, 0.96, 0, 0)",
    });
    await page.mouse.up();
    await close();
  });

  // Switched while the page runs, the preference holds from the next frame: the root's class
  // carries it, so the rules follow even where a web view keeps a media query's old styles.
  it("switches transitions off and on again when reduced motion changes while the page runs", async () => {
    const { page, close } = await open();
    const transition = () => styleOf(page, ".row", ["transition-duration"]).then((s) => s["transition-duration"]);
    expect(await transition()).not.toBe("0s");
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.waitForFunction(() => document.documentElement.classList.contains("reduced-motion"));
    expect(await transition()).toBe("0s");
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await page.waitForFunction(() => !document.documentElement.classList.contains("reduced-motion"));
    expect(await transition()).not.toBe("0s");
    await close();
  });
});
