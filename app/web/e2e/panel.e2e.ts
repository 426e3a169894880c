import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeHostControl, FakeRecord } from "../tests/fakeHost";
import { openPanel, useBrowser, type OpenOptions } from "./support";

const { browser, server } = useBrowser();

const now = Date.now();
const sources = ["Terminal", "Firefox", "Text Editor", "Files", "Mail"];
const devices = ["这台电脑", "这台电脑", "Pixel 8", "MacBook Air", "这台电脑", "iPad Pro"];
function records(n: number): Partial<FakeRecord>[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `r${String(i).padStart(3, "0")}`,
    text:
      i % 7 === 3
        ? `https://example.com/articles/${i}`
        : `第 ${i} 条复制内容：会议纪要、待办事项与草稿片段 ${"·".repeat(i % 5)}`,
    kind: i % 7 === 3 ? "link" : i % 11 === 5 ? "image" : "text",
    image: i % 11 === 5 ? { width: 1280, height: 720, byteLength: 182_000 } : null,
    source: sources[i % sources.length],
    device: devices[i % devices.length],
    capturedAt: now - i * 7 * 60_000,
    favorite: i % 6 === 1,
  }));
}

async function open(options: OpenOptions = {}) {
  const opened = await openPanel(browser(), server(), { seed: { records: records(40) }, ...options });
  await opened.page.locator(".list .row").first().waitFor();
  return opened;
}

// Calls of the fake host, read inside the page.
const calls = (page: Page, command: string) =>
  page.evaluate(
    (c) => (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost.callsOf(c).map((x) => x.args),
    command,
  );
const emit = (page: Page, event: string) =>
  page.evaluate((e) => (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost.emit(e), event);
// The first local dot's opacity at the start and at every step the page takes in `ms`, its
// will-change, and the page's running animations at the end.
const watchPulse = (page: Page, ms: number) =>
  page.evaluate(
    (ms) =>
      new Promise<{ opacities: string[]; willChange: string; running: string[] }>((done) => {
        const icon = document.querySelector(".device-marker.local .device-marker-icon")!;
        const dot = () => getComputedStyle(icon, "::after");
        const opacities = [dot().opacity];
        const steps = new MutationObserver(() => opacities.push(dot().opacity));
        steps.observe(icon, { attributes: true, attributeFilter: ["data-pulse"] });
        setTimeout(() => {
          steps.disconnect();
          const running = document.getAnimations().filter((a) => a.playState === "running");
          done({
            opacities,
            willChange: dot().willChange,
            running: running.map((a) => (a as CSSAnimation).animationName ?? a.constructor.name),
          });
        }, ms);
      }),
    ms,
  );

// Waits until a row sits at the given horizontal offset within its wrapper, as laid out.
async function waitForOffset(page: Page, id: string, offset: number) {
  await page.waitForFunction(
    ([rid, want]) => {
      const row = document.getElementById(`item-${rid}`);
      return (
        !!row && Math.round(row.getBoundingClientRect().left - row.parentElement!.getBoundingClientRect().left) === want
      );
    },
    [id, offset] as const,
  );
}

async function drag(page: Page, id: string, dx: number, dy = 0) {
  const box = (await page.locator(`#item-${id} .content`).boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy, { steps: 8 });
  await page.mouse.up();
}

describe("the panel in Chromium", () => {
  it.each([
    ["with the animation engine", false],
    ["without the animation engine", true],
  ])("swipes rows %s", async (_name, withoutEngine) => {
    const { page, close } = await open({ withoutEngine });
    expect(await page.evaluate(() => document.documentElement.classList.contains("gsap-motion"))).toBe(!withoutEngine);

    await drag(page, "r001", -6, 2);
    await page.waitForFunction(() => document.querySelector(".toast-message")?.textContent === "已发送粘贴请求");
    expect(await calls(page, "activate_item")).toEqual([{ id: "r001", action: "paste", draft: null }]);

    await drag(page, "r002", -40);
    await waitForOffset(page, "r002", -76);
    expect(await page.locator('[data-wrap="r002"]').getAttribute("class")).toBe("swipe-wrap revealed");
    expect(await calls(page, "activate_item")).toHaveLength(1);
    const button = page.locator("#delete-r002");
    expect(await button.isVisible()).toBe(true);
    expect(await button.evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(233, 91, 98)");

    await drag(page, "r003", -30);
    await waitForOffset(page, "r003", 0);
    expect(await page.locator(".swipe-wrap.revealed").count()).toBe(0);
    await waitForOffset(page, "r002", 0);
    expect(await calls(page, "activate_item")).toHaveLength(1);
    await close();
  });

  // However the delete button came out, the next click on any row only puts it away again.
  it.each([
    ["a swipe", "swipe"],
    ["the wheel", "wheel"],
    ["the Delete key", "key"],
  ])("a click that hides the button revealed by %s pastes nothing", async (_name, how) => {
    const { page, close } = await open();
    await page.clock.install();
    if (how === "swipe") {
      await drag(page, "r001", -50);
      // Past the time in which a click right after the swipe is swallowed anyway.
      await page.clock.runFor(500);
    } else if (how === "wheel") {
      await page.locator("#item-r001").dispatchEvent("wheel", { deltaX: 20, deltaY: 0 });
    } else {
      await page.locator("#item-r001").focus();
      await page.keyboard.press("Delete");
    }
    await page.locator('[data-wrap="r001"].revealed').waitFor();

    await page.locator("#item-r003 .content").click();
    await page.locator(".swipe-wrap.revealed").waitFor({ state: "detached" });
    await page.waitForFunction(() => document.getElementById("item-r003")?.classList.contains("selected"));
    expect(await calls(page, "activate_item")).toEqual([]);

    // The click after that one pastes again.
    await page.locator("#item-r003 .content").click();
    await page.waitForFunction(() => document.querySelector(".toast-message")?.textContent === "已发送粘贴请求");
    expect(await calls(page, "activate_item")).toEqual([{ id: "r003", action: "paste", draft: null }]);
    await close();
  });

  // The mark before a toast's text: a ✓ only for what succeeded.
  it.each([
    ["a paste", null, "已发送粘贴请求", "success", "M20 6 9 17l-5-5", "rgb(50, 131, 223)"],
    [
      "a paste the back end could not make",
      ["answer", "未自动粘贴：原应用已退出，请手动按 Ctrl+V 粘贴"],
      "未自动粘贴：原应用已退出，请手动按 Ctrl+V 粘贴",
      "warning",
      "M12 5v9",
      "rgb(145, 107, 40)",
    ],
    [
      "a failed command",
      ["fail", "写入系统剪贴板失败，请重试"],
      "写入系统剪贴板失败，请重试",
      "error",
      "M18 6 6 18",
      "rgb(200, 79, 96)",
    ],
  ] as const)("marks the toast of %s", async (_name, script, text, tone, path, color) => {
    const { page, close } = await open();
    if (script) {
      await page.evaluate(([kind, value]) => {
        const host = (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost;
        if (kind === "answer") host.answer("activate_item", value);
        else host.fail("activate_item", value);
      }, script);
    }
    await page.locator("#item-r002 .content").click();
    await page.waitForFunction((t) => document.querySelector(".toast-message")?.textContent === t, text);
    const mark = await page.evaluate(() => {
      const toast = document.querySelector<HTMLElement>(".toast")!;
      const mark = toast.querySelector(".toast-mark")!;
      return {
        tone: toast.dataset.tone,
        path: mark.querySelector("path")?.getAttribute("d"),
        color: getComputedStyle(mark).color,
      };
    });
    expect(mark).toEqual({ tone, path, color });
    await close();
  });

  it("deletes through the revealed button and undoes it", async () => {
    const { page, close } = await open();
    await drag(page, "r004", -60);
    await waitForOffset(page, "r004", -76);
    await page.locator("#delete-r004").click();
    await page.waitForFunction(() => !document.getElementById("item-r004"));
    await page.getByRole("button", { name: "撤销", exact: true }).click();
    await page.locator("#item-r004").waitFor();
    expect(await calls(page, "undo_delete")).toEqual([{ id: "r004" }]);
    await close();
  });

  it("restores the focus after the panel is hidden and shown", async () => {
    const { page, close } = await open();
    await page.locator("#item-r002").focus();
    await emit(page, "panel_hidden");
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await emit(page, "panel_shown");
    await page.waitForFunction(() => document.activeElement?.id === "item-r002");

    // A remembered element that is gone gives the focus to the search field.
    await emit(page, "panel_hidden");
    await page.evaluate(() => {
      (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost.model.deleted.set("r002", Date.now());
    });
    await emit(page, "history_changed");
    await page.waitForFunction(() => !document.getElementById("item-r002"));
    await emit(page, "panel_shown");
    await page.waitForFunction(() => document.activeElement?.id === "search");
    await close();
  });

  it("scrolls the first record of the next page into view when the keys load it", async () => {
    const { page, close } = await open({ seed: { records: records(70) } });
    await page.locator("#item-r059").focus();
    // The focus stays on the last row while the list is scrolled back to the top.
    await page.locator(".list").evaluate((el) => (el.scrollTop = 0));
    const before = 0;
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.activeElement?.id === "item-r060");
    const inView = await page.evaluate(() => {
      const list = document.querySelector(".list")!.getBoundingClientRect();
      const row = document.getElementById("item-r060")!.getBoundingClientRect();
      return row.top >= list.top - 1 && row.bottom <= list.bottom + 1;
    });
    expect(inView).toBe(true);
    expect(await page.locator(".list").evaluate((el) => el.scrollTop)).toBeGreaterThan(before);
    expect(await page.locator(".list .row").count()).toBe(70);
    await close();
  });

  it("draws the main surfaces with their measures", async () => {
    const { page, close } = await open();
    const styles = await page.evaluate(() => {
      const pick = (selector: string, props: string[]) => {
        const el = document.querySelector(selector)!;
        const cs = getComputedStyle(el);
        return Object.fromEntries(props.map((p) => [p, cs.getPropertyValue(p)]));
      };
      return {
        body: pick("body", ["background-color", "margin-top"]),
        panel: pick(".panel", [
          "border-top-left-radius",
          "background-color",
          "border-top-color",
          "box-shadow",
          "font-family",
        ]),
        search: pick(".search", ["height", "border-bottom-color"]),
        input: pick("#search", ["font-size", "color"]),
        filters: pick(".filters", ["height"]),
        activeTab: pick(".filter.active", ["color", "background-color", "font-weight"]),
        row: pick(".row.selected", ["min-height", "background-color", "border-top-left-radius"]),
        type: pick(".row .type", ["width", "height"]),
        footer: pick(".footer", ["height", "background-color"]),
      };
    });
    expect(styles).toEqual({
      body: { "background-color": "rgba(0, 0, 0, 0)", "margin-top": "0px" },
      panel: {
        "border-top-left-radius": "18px",
        "background-color": "rgb(255, 255, 255)",
        "border-top-color": "rgb(220, 226, 235)",
        "box-shadow": "none",
        "font-family": '"Segoe UI", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif',
      },
      search: { height: "62px", "border-bottom-color": "rgb(237, 240, 244)" },
      input: { "font-size": "17px", color: "rgb(38, 52, 72)" },
      filters: { height: "47px" },
      activeTab: { color: "rgb(34, 116, 216)", "background-color": "rgb(235, 243, 255)", "font-weight": "550" },
      row: { "min-height": "51px", "background-color": "rgb(237, 244, 255)", "border-top-left-radius": "9px" },
      type: { width: "29px", height: "29px" },
      footer: { height: "39px", "background-color": "rgb(252, 253, 255)" },
    });
    await close();
  });

  it("takes a screenshot of the panel with a few dozen records", async () => {
    const { page, close } = await open();
    await page.locator("#item-r001").hover();
    await page
      .locator(".toast")
      .waitFor({ state: "detached" })
      .catch(() => {});
    const dir = fileURLToPath(new URL("../test-results/", import.meta.url));
    mkdirSync(dir, { recursive: true });
    const path = `${dir}panel.png`;
    await page.screenshot({ path, omitBackground: true });
    console.log(`panel screenshot: ${path}`);
    await close();
  });
  // The endless pulse of the local-device dots: stepped only while it can be seen and motion is welcome.
  it.each([
    ["steps on its own layer while the panel is shown", false, "shown", true],
    ["stands still while the panel is hidden", false, "panel hidden", false],
    ["stands still under reduced motion", true, "shown", false],
  ])("the device pulse %s", async (_name, reducedMotion, state, running) => {
    const { page, close } = await open({ reducedMotion });
    if (state === "panel hidden") {
      await emit(page, "panel_hidden");
      await page.waitForFunction(() => document.documentElement.hasAttribute("data-at-rest"));
    }
    const seen = await watchPulse(page, 1000);
    if (running) {
      // Any second of the cycle holds at least four levels.
      expect(new Set(seen.opacities).size).toBeGreaterThanOrEqual(4);
      expect(seen.willChange).toBe("transform, opacity");
    } else {
      expect(seen.opacities).toEqual(["1"]);
      expect(seen.running).toEqual([]);
    }
    if (state === "panel hidden") {
      // Shown again, it steps again.
      await emit(page, "panel_shown");
      expect(new Set((await watchPulse(page, 1000)).opacities).size).toBeGreaterThanOrEqual(4);
    }
    await close();
  });
});
