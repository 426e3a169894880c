// The motion layer in the built page: every copy it makes goes away with its animation, and no
// surface waits for it.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeRecord } from "../tests/fakeHost";
import { openPanel, useBrowser, type OpenOptions } from "./support";

const { browser, server } = useBrowser();

const now = Date.now();
function records(n: number): Partial<FakeRecord>[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `r${String(i).padStart(3, "0")}`,
    text: `第 ${i} 条复制内容`,
    source: "Terminal",
    capturedAt: now - i * 60_000,
  }));
}

async function open(options: OpenOptions = {}) {
  const opened = await openPanel(browser(), server(), { seed: { records: records(12) }, ...options });
  await opened.page.locator(".list .row").first().waitFor();
  return opened;
}

interface CopyLife {
  kind: string;
  z: string;
  added: number;
  removed: number | null;
}

// Records, in page time, when each motion copy is attached and detached, and how many star
// flights there are at most at once.
async function track(page: Page) {
  await page.evaluate(() => {
    const lives: { el: Element; kind: string; z: string; added: number; removed: number | null }[] = [];
    let flights = 0;
    let maxFlights = 0;
    const kindOf = (el: Element) =>
      el.classList.contains("detail-morph")
        ? "morph"
        : el.classList.contains("favorite-flight")
          ? "star"
          : el.classList.contains("motion-ghost")
            ? "ghost"
            : null;
    new MutationObserver((batch) => {
      const at = performance.now();
      for (const m of batch) {
        m.addedNodes.forEach((n) => {
          if (!(n instanceof Element)) return;
          const kind = kindOf(n);
          if (!kind) return;
          lives.push({ el: n, kind, z: (n as HTMLElement).style.zIndex, added: at, removed: null });
          if (kind === "star") maxFlights = Math.max(maxFlights, ++flights);
        });
        m.removedNodes.forEach((n) => {
          const life = lives.find((l) => l.el === n && l.removed === null);
          if (!life) return;
          life.removed = at;
          if (life.kind === "star") flights--;
        });
      }
    }).observe(document.body, { childList: true });
    (window as unknown as Record<string, unknown>).__motion = {
      lives: () => lives.map(({ kind, z, added, removed }) => ({ kind, z, added, removed })),
      maxFlights: () => maxFlights,
    };
  });
  return {
    lives: () => page.evaluate(() => (window as unknown as { __motion: { lives: () => CopyLife[] } }).__motion.lives()),
    maxFlights: () =>
      page.evaluate(() => (window as unknown as { __motion: { maxFlights: () => number } }).__motion.maxFlights()),
    settled: () =>
      page.waitForFunction(
        () => !document.querySelector("body > .motion-ghost, body > .detail-morph, body > .favorite-flight"),
      ),
  };
}

// Slows every animation of the engine, so a step taken "while it runs" is sure to land inside it
// however loaded the machine is.
const slowMotion = (page: Page, scale: number) =>
  page.evaluate((k) => {
    (window as unknown as { gsap: { globalTimeline: { timeScale(k: number): void } } }).gsap.globalTimeline.timeScale(
      k,
    );
  }, scale);

const menuEntry = (page: Page, name: string) => page.getByRole("menuitem", { name });

async function openSettings(page: Page) {
  await page.locator("#settings").click();
  await menuEntry(page, "设置").click();
  await page.getByRole("dialog", { name: "设置" }).waitFor();
}

describe("the motion layer in Chromium", () => {
  it("removes every copy within 100 ms after its animation and clears the dialog's opacity", async () => {
    const { page, close } = await open();
    const copies = await track(page);
    const lengths: Record<string, number> = {};
    const step = async (label: string, length: number, act: () => Promise<void>) => {
      const before = (await copies.lives()).length;
      await act();
      await page.waitForFunction(
        (n) =>
          document.querySelectorAll("body > .motion-ghost, body > .favorite-flight").length > 0 ||
          (window as never as { __motion: { lives: () => unknown[] } }).__motion.lives().length > n,
        before,
      );
      await copies.settled();
      lengths[label] = length;
      return (await copies.lives()).slice(before).map((l) => ({ ...l, label }));
    };

    const seen = [
      ...(await step("star 0.56 s", 0.56, () => page.locator('[data-star="r001"]').click())),
      ...(await step("star 0.46 s", 0.46, () => page.locator('[data-star="r001"]').click())),
      ...(await step("expand 0.58 s", 0.58, () => openSettings(page))),
    ];
    expect(await page.locator("dialog").evaluate((d) => (d as HTMLElement).style.opacity)).toBe("");
    seen.push(
      ...(await step("collapse 0.42 s", 0.42, () => page.getByRole("button", { name: "关闭", exact: true }).click())),
    );
    await page.getByRole("button", { name: "创建分组" }).click();
    await page.getByRole("dialog", { name: "创建分组" }).waitFor();
    seen.push(
      ...(await step("leave 0.12 s", 0.12, () => page.getByRole("button", { name: "关闭", exact: true }).click())),
    );
    // A deleted row leaves as a ghost while the rows below it move up.
    seen.push(
      ...(await step("layout 0.24 s", 0.24, async () => {
        await page.evaluate(() => {
          const wrap = document.querySelector<HTMLElement>('[data-wrap="r003"]')!;
          wrap.querySelector<HTMLElement>(".row")!.focus();
        });
        await page.keyboard.press("Delete");
        await page.waitForFunction(() => document.activeElement?.id === "delete-r003");
        await page.keyboard.press("Enter");
      })),
    );

    const kinds = seen.map((l) => `${l.label}: ${l.kind} at ${l.z}`);
    expect(new Set(kinds)).toEqual(
      new Set([
        "star 0.56 s: star at 60",
        "star 0.46 s: star at 60",
        "expand 0.58 s: morph at 45",
        "collapse 0.42 s: morph at 45",
        "leave 0.12 s: ghost at 16",
        "layout 0.24 s: ghost at 15",
      ]),
    );
    console.log(
      `motion copy lifetimes: ${seen.map((l) => `${l.label} ${l.kind} ${Math.round(l.removed! - l.added)} ms`).join("; ")}`,
    );
    for (const life of seen) {
      expect(life.removed, life.label).not.toBeNull();
      expect(life.removed! - life.added, life.label).toBeLessThanOrEqual(lengths[life.label] * 1000 + 100);
    }
    await close();
  });

  // Closing the detail view lays out its copy first, and wakes the engine's clock; the fade must
  // still begin in the first frame that shows the copy, not be mostly over by then.
  it("fades the closed detail view out from full opacity over more than one frame", async () => {
    // A long record makes the closing frame's work long.
    const long = Array.from({ length: 4_000 }, (_, i) => `第 ${i} 行：会议纪要、待办事项与草稿片段`).join("\n");
    const { page, close } = await open({ seed: { records: [{ id: "long", text: long }, ...records(3)] } });
    await page.locator("#item-long").focus();
    await page.keyboard.press(" ");
    await page.getByRole("dialog", { name: "内容详情" }).waitFor();
    await page.waitForFunction(() => !document.querySelector("body > .detail-morph"));
    // As a user reads the record, the engine's clock goes to sleep (after 120 frames at rest).
    await page.evaluate(
      () =>
        new Promise<void>((done) => {
          let n = 0;
          const count = () => (++n > 150 ? done() : requestAnimationFrame(count));
          requestAnimationFrame(count);
        }),
    );
    // The copy's opacity in each frame that shows it; found among the added nodes, so a copy that
    // is gone before its first frame counts too. Watched before the key is pressed.
    await page.evaluate(() => {
      (window as unknown as { __fade: Promise<number[]> }).__fade = new Promise<number[]>((done) => {
        const seen: number[] = [];
        let ghost: HTMLElement | null = null;
        let waited = 0;
        new MutationObserver((batch) => {
          for (const m of batch)
            for (const n of m.addedNodes) if (n instanceof HTMLElement && n.matches("dialog.motion-ghost")) ghost ??= n;
        }).observe(document.body, { childList: true });
        const frame = () => {
          if (ghost && !ghost.isConnected) return done(seen);
          if (ghost) seen.push(Number(getComputedStyle(ghost).opacity));
          else if (!document.querySelector(".panel > dialog") && ++waited > 30) return done(seen);
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
    });
    await page.keyboard.press("Escape");
    const opacities = await page.evaluate(() => (window as unknown as { __fade: Promise<number[]> }).__fade);
    expect(opacities[0]).toBeGreaterThan(0.9);
    expect(opacities.length).toBeGreaterThan(1);
    await close();
  });

  // A long text box is copied cut, so the copy is not a second layout of all of it; its visible
  // top is the same, and a surrogate pair at the cut is kept whole or left out whole.
  it("copies a long text box cut to its first 16,384 units and a short one whole, opening and closing", async () => {
    const long = "a".repeat(16_383) + "😀" + "b".repeat(30_000);
    const { page, close } = await open({
      seed: {
        records: [
          { id: "big", text: long, source: "Terminal", capturedAt: now },
          { id: "small", text: "短文本\n第二行", source: "Terminal", capturedAt: now - 60_000 },
        ],
      },
    });
    // The copies' text boxes, read the moment a copy is attached.
    await page.evaluate(() => {
      const seen: string[][] = [];
      (window as unknown as { __copies: typeof seen }).__copies = seen;
      new MutationObserver((changes) => {
        for (const change of changes)
          for (const node of change.addedNodes)
            if (node instanceof HTMLElement && node.classList.contains("motion-ghost"))
              seen.push([...node.querySelectorAll("textarea")].map((t) => t.value));
      }).observe(document.body, { childList: true });
    });
    const copies = () => page.evaluate(() => (window as unknown as { __copies: string[][] }).__copies.splice(0));
    const detail = page.getByRole("dialog", { name: "内容详情" });
    const cases = [
      { id: "big", text: long, copied: long.slice(0, 16_383) },
      { id: "small", text: "短文本\n第二行", copied: "短文本\n第二行" },
    ];
    for (const { id, text, copied } of cases) {
      await page.locator(`#item-${id}`).focus();
      await page.keyboard.press("Space");
      await detail.waitFor();
      expect(await page.locator("#root dialog .modal-body textarea").inputValue(), id).toBe(text);
      await page.waitForFunction(() => !document.querySelector(".detail-morph"));
      await page.keyboard.press("Escape");
      await detail.waitFor({ state: "detached" });
      // The morph that opens the dialog, then the ghost it leaves when it closes.
      const seen = await copies();
      expect(
        seen.map((boxes) => boxes.length),
        id,
      ).toEqual([1, 1]);
      seen.forEach(([box], i) => expect(box === copied, `${id} copy ${i}: ${box.length} units`).toBe(true));
    }
    await close();
  });

  it("shows one flying star at a time when a record is starred twice quickly", async () => {
    const { page, close } = await open();
    const copies = await track(page);
    const star = page.locator('[data-star="r002"]');
    await slowMotion(page, 0.1);
    await star.click();
    await page.locator("body > .favorite-flight").waitFor();
    await page.waitForFunction(
      () =>
        document.querySelector('[data-star="r002"]')?.classList.contains("saved") &&
        !(document.querySelector('[data-star="r002"]') as HTMLButtonElement).disabled,
    );
    await star.click();
    await page.waitForFunction(() => !document.querySelector('[data-star="r002"]')?.classList.contains("saved"));
    await slowMotion(page, 1);
    await copies.settled();
    expect((await copies.lives()).filter((l) => l.kind === "star")).toHaveLength(2);
    expect(await copies.maxFlights()).toBe(1);
    expect(await page.locator('[data-star="r002"] svg').evaluate((svg) => (svg as SVGElement).style.opacity)).toBe("");
    await close();
  });

  it("plays the plain entrance and exit for an origin of zero width", async () => {
    const { page, close } = await open();
    await page.getByRole("button", { name: "创建分组" }).click();
    await page.getByRole("dialog", { name: "创建分组" }).waitFor();
    const result = await page.evaluate(() => {
      const motion = (
        window as unknown as {
          clipMotion: {
            origin(e: Element): unknown;
            expand(d: Element, o: unknown): void;
            collapse(d: Element, o: unknown): void;
          };
        }
      ).clipMotion;
      const gsap = (window as unknown as { gsap: { getTweensOf(e: Element): unknown[] } }).gsap;
      const dialog = document.querySelector("dialog")!;
      const hidden = document.createElement("button");
      hidden.style.display = "none";
      document.body.append(hidden);
      const origin = motion.origin(hidden);
      motion.expand(dialog, origin);
      const entrance = {
        morph: document.querySelectorAll(".detail-morph").length,
        tweening: gsap.getTweensOf(dialog).length > 0,
      };
      motion.collapse(dialog, origin);
      const exit = {
        morph: document.querySelectorAll(".detail-morph").length,
        ghosts: document.querySelectorAll("body > .motion-ghost").length,
        opacity: dialog.style.opacity,
      };
      hidden.remove();
      return { entrance, exit };
    });
    expect(result).toEqual({ entrance: { morph: 0, tweening: true }, exit: { morph: 0, ghosts: 1, opacity: "" } });
    await close();
  });

  it("closes settings into the footer's settings button as it stood at opening", async () => {
    const { page, close } = await open();
    const button = await page.locator("#settings").evaluate((el) => el.getBoundingClientRect().toJSON() as DOMRect);
    await openSettings(page);
    await page.waitForFunction(() => !document.querySelector(".detail-morph"));
    await page.evaluate(() => {
      const removed: DOMRect[] = [];
      (window as unknown as { __lastShell: DOMRect[] }).__lastShell = removed;
      const remove = Element.prototype.remove;
      Element.prototype.remove = function (this: Element) {
        if (this.classList.contains("detail-morph")) removed.push(this.getBoundingClientRect().toJSON());
        remove.call(this);
      };
    });
    await page.getByRole("button", { name: "关闭", exact: true }).click();
    await page.waitForFunction(() => (window as unknown as { __lastShell: DOMRect[] }).__lastShell.length === 1);
    const last = await page.evaluate(() => (window as unknown as { __lastShell: DOMRect[] }).__lastShell[0]);
    for (const side of ["left", "top", "width", "height"] as const)
      expect(Math.abs(last[side] - button[side]), side).toBeLessThanOrEqual(1);
    await close();
  });

  it("jumps every animation to its end when reduced motion is switched on", async () => {
    const { page, close } = await open();
    await slowMotion(page, 0.05);
    await page.locator('[data-star="r000"]').click();
    await page.locator("body > .favorite-flight").waitFor();
    await page.locator("#settings").click();
    await menuEntry(page, "设置").click();
    await page.locator("body > .detail-morph").waitFor();
    await page.emulateMedia({ reducedMotion: "reduce" });
    const next = await page.evaluate(
      () =>
        new Promise<{ copies: number; opacity: string }>((resolve) =>
          requestAnimationFrame(() =>
            resolve({
              copies: document.querySelectorAll("body > .motion-ghost, body > .detail-morph, body > .favorite-flight")
                .length,
              opacity: document.querySelector("dialog")!.style.opacity,
            }),
          ),
        ),
    );
    expect(next).toEqual({ copies: 0, opacity: "" });
    await close();
  });

  it("shows and hides every surface at once without the animation engine", async () => {
    const { page, close } = await open({ withoutEngine: true });
    const still = (selector: string) =>
      page.evaluate((s) => {
        const el = document.querySelector<HTMLElement>(s);
        return el
          ? {
              opacity: el.style.opacity,
              transform: el.style.transform,
              animations: el.getAnimations().length,
              shown: getComputedStyle(el).opacity,
            }
          : null;
      }, selector);
    const quiet = { opacity: "", transform: "", animations: 0, shown: "1" };
    expect(await page.evaluate(() => document.documentElement.classList.contains("gsap-motion"))).toBe(false);
    expect(
      await page.evaluate(() =>
        (window as unknown as { clipMotion: { capture(k: string): unknown } }).clipMotion.capture("delete"),
      ),
    ).toBeNull();

    const box = (await page.locator("#item-r001 .content").boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 2 });
    await page.locator(".quicklook").waitFor();
    expect(await still(".quicklook")).toEqual(quiet);
    await page.mouse.move(2, 2);
    await page.keyboard.press("Escape");
    await page.locator(".quicklook").waitFor({ state: "detached" });

    await page.locator("#settings").click();
    expect(await still(".menu")).toEqual(quiet);
    await menuEntry(page, "设置").click();
    expect(await page.locator(".menu").count()).toBe(0);
    expect(await still("dialog")).toEqual(quiet);
    await page.getByRole("switch", { name: "开机时启动" }).click();
    await page.locator(".toast.show").waitFor();
    expect(await still(".toast")).toEqual(quiet);
    await page.getByRole("button", { name: "关闭", exact: true }).click();
    expect(await page.locator("dialog").count()).toBe(0);
    expect(await page.locator("body > .motion-ghost, body > .detail-morph").count()).toBe(0);
    await close();
  });
});
