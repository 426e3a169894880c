import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeHostControl, FakeRecord } from "../tests/fakeHost";
import { openPanel, useBrowser } from "./support";

const { browser, server } = useBrowser();
const now = Date.now();

function records(n: number): Partial<FakeRecord>[] {
  const list: Partial<FakeRecord>[] = Array.from({ length: n }, (_, i) => ({
    id: `k${String(i).padStart(2, "0")}`,
    text: `第 ${i} 条复制内容`,
    capturedAt: now - i * 60_000,
  }));
  list.splice(2, 0, {
    id: "pic",
    kind: "image",
    text: "",
    image: { width: 640, height: 360, byteLength: 40_000 },
    ocr: { engineVersion: 2, text: "图中的文字", language: "zh-Hans", recognizedAt: now },
    capturedAt: now - 90_000,
  });
  return list;
}

const calls = (page: Page, command: string) =>
  page.evaluate(
    (c) => (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost.callsOf(c).map((x) => x.args),
    command,
  );
const hold = (page: Page, command: string) =>
  page.evaluate((c) => (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost.hold(c), command);
// Lets the held answer go once the page has drawn a frame with the control disabled.
async function releaseAfterAFrame(page: Page, command: string) {
  await page.waitForFunction(
    (c) => (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost.held(c).length === 1,
    command,
  );
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.evaluate(
    (c) => (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost.held(c)[0].release(),
    command,
  );
}

async function open() {
  const opened = await openPanel(browser(), server(), {
    seed: { records: records(12), groups: [{ id: "group-a", name: "工作", createdAt: now }] },
  });
  await opened.page.locator(".list .row").first().waitFor();
  return opened;
}

async function restOn(page: Page, id: string) {
  const box = (await page.locator(`#item-${id} .content`).boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 2 });
  await page.locator(".quicklook:not(.motion-ghost)").waitFor();
}

const selectedRow = (page: Page) => page.evaluate(() => document.querySelector(".list .row.selected")?.id ?? null);
const dialogTitle = (page: Page) =>
  page.evaluate(() => document.querySelector("dialog[open] #modal-title")?.textContent ?? null);
// A key must show its effect soon; a key that lands on the page body shows none.
const soon = { timeout: 3_000 };

// A control that goes away (or is disabled) under the pointer that clicked it; `dialogs` are the
// titles of the dialogs still open after it, innermost first, each closed by one Escape.
const controls: [string, (page: Page) => Promise<void>, string[]][] = [
  [
    "the card's 复制内容",
    async (page) => {
      await restOn(page, "k01");
      await page.locator(".quicklook").getByRole("button", { name: "复制内容" }).click();
      await page.locator(".quicklook:not(.motion-ghost)").waitFor({ state: "detached" });
    },
    [],
  ],
  [
    "the card's 复制文字",
    async (page) => {
      await restOn(page, "pic");
      await hold(page, "copy_ocr_text");
      await page.locator(".quicklook").getByRole("button", { name: "复制文字" }).click();
      await releaseAfterAFrame(page, "copy_ocr_text");
      await page.waitForFunction(() => document.querySelector(".toast-message")?.textContent === "已复制文字");
    },
    [],
  ],
  [
    "the revealed 删除",
    async (page) => {
      await page.locator("#item-k03").focus();
      await page.keyboard.press("Delete");
      await page.locator("#delete-k03").click();
      await page.waitForFunction(() => !document.getElementById("item-k03"));
    },
    [],
  ],
  [
    "the toast's 撤销",
    async (page) => {
      await page.locator("#item-k03").focus();
      await page.keyboard.press("Delete");
      await page.locator("#delete-k03").click();
      await page.locator(".toast-undo").click();
      await page.waitForFunction(() => document.querySelector(".toast-message")?.textContent === "已恢复记录");
      await page.locator("#item-k03").waitFor();
    },
    [],
  ],
  [
    "确认删除分组",
    async (page) => {
      await page.getByRole("button", { name: "设置", exact: true }).click();
      await page.getByRole("menuitem", { name: /设置/ }).click();
      await page.getByRole("button", { name: /管理分组/ }).click();
      await page.locator(".group-manager").getByRole("button", { name: "删除", exact: true }).click();
      await page.getByRole("button", { name: "确认删除分组" }).click();
      await page.getByRole("button", { name: "确认删除分组" }).waitFor({ state: "detached" });
    },
    ["管理分组", "设置"],
  ],
  [
    "the detail view's 粘贴纯文本",
    async (page) => {
      await page.locator("#item-k01").focus();
      await page.keyboard.press("Space");
      await hold(page, "activate_item");
      await page.getByRole("button", { name: "粘贴纯文本" }).click();
      await releaseAfterAFrame(page, "activate_item");
      await page.waitForFunction(() => document.querySelector(".toast-message")?.textContent === "已发送粘贴请求");
    },
    ["内容详情"],
  ],
];

describe("the keyboard in Chromium", () => {
  it.each(controls)("works after a click on %s", async (_name, click, dialogs) => {
    const { page, close } = await open();
    await click(page);
    for (const title of dialogs) {
      expect(await dialogTitle(page)).toBe(title);
      await page.keyboard.press("Escape");
      await page.waitForFunction(
        (t) => document.querySelector("dialog[open] #modal-title")?.textContent !== t,
        title,
        soon,
      );
    }
    expect(await dialogTitle(page)).toBeNull();
    const before = await selectedRow(page);
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction((id) => document.querySelector(".list .row.selected")?.id !== id, before, soon);
    await page.keyboard.press("Escape");
    await page.waitForFunction(
      () => (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost.callsOf("hide_panel").length > 0,
      null,
      soon,
    );
    expect(await calls(page, "hide_panel")).toHaveLength(1);
    await close();
  });

  it("gives the list one tab stop: Tab from the selected row goes on to the footer", async () => {
    const { page, close } = await open();
    await page.locator("#item-k01").focus();
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.closest(".list, .footer")?.className)).toBe("footer");
    await page.keyboard.press("Shift+Tab");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("item-k01");
    await close();
  });

  it("shows the list's heading again when Home selects the first record", async () => {
    const { page, close } = await openPanel(browser(), server(), { seed: { records: records(40) } });
    await page.locator("#item-k30").waitFor();
    await page.locator("#item-k30").focus();
    await page.locator("#item-k30").scrollIntoViewIfNeeded();
    expect(await page.locator(".list").evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    await page.keyboard.press("Home");
    await page.waitForFunction(() => document.activeElement?.id === "item-k00");
    expect(await page.locator(".list").evaluate((el) => el.scrollTop)).toBe(0);
    await close();
  });

  it("smart-copies the code after an OTP that follows a Chinese character", async () => {
    const { page, close } = await openPanel(browser(), server(), {
      seed: { records: [{ id: "otp", text: "您的OTP：123456，5 分钟内有效" }] },
    });
    await page.locator("#item-otp").waitFor();
    await page.locator("#item-otp").focus();
    await page.keyboard.press("Control+Enter");
    await page.waitForFunction(
      () => (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost.callsOf("activate_item").length > 0,
    );
    expect(await calls(page, "activate_item")).toEqual([{ id: "otp", action: "copy_text", draft: "123456" }]);
    await close();
  });
});
