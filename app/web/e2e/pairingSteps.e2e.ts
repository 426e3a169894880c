// The pairing view as the user meets it in Chromium, on the built page with the Node fake back end
// and pairing service and the project's phone simulator: what stays on screen at the panel's
// size, what the sync pause does while the panel is hidden, and which texts each end shows.
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Locator, Page } from "playwright-core";
import { describe, expect, it, vi } from "vitest";
import { PhoneSim } from "../../../cloud-service/test/sim/pairing";
import {
  decodeQr,
  openDevices as openWith,
  phoneOnB,
  phoneOnBJoins,
  phoneOnBScans,
  runClock,
  signedIn,
  signedOut,
  type Opened,
  type Options,
} from "./pairingPage";
import { surfaceFaults, useBrowser } from "./support";

/* eslint-disable @typescript-eslint/no-explicit-any */

vi.mock("../../../cloud-service/test/client.ts", () => import("../tests/pairing/simClient"));

const { browser, server } = useBrowser();
const openDevices = (options: Options = {}) => openWith(browser(), server(), options);
const shots = fileURLToPath(new URL("../test-results/", import.meta.url));

type Box = { top: number; bottom: number; left: number; right: number };
const boxOf = (page: Page, selector: string) =>
  page.locator(selector).evaluate((el) => el.getBoundingClientRect().toJSON() as Box);
// The part of an element that shows: its box cut by every scrolling box around it.
const shownBox = (element: Locator) =>
  element.evaluate((el) => {
    let { top, bottom, left, right } = el.getBoundingClientRect();
    for (let up = el.parentElement; up; up = up.parentElement) {
      if (!/auto|scroll|hidden/.test(getComputedStyle(up).overflowY)) continue;
      const r = up.getBoundingClientRect();
      top = Math.max(top, r.top);
      bottom = Math.min(bottom, r.bottom);
      left = Math.max(left, r.left);
      right = Math.min(right, r.right);
    }
    return { top, bottom, left, right, height: el.getBoundingClientRect().height };
  });

// Three ways a phone joins: its account's key is handed to it, it grants this signed-out desktop,
// or both hold different accounts and the user chooses the source.
interface Joining {
  options: Options;
  scan(opened: Opened): Promise<void>;
  shown(page: Page): Locator[];
  // What else the step must look like.
  check?: (page: Page) => Promise<void>;
}
const joinings: [string, string, Joining][] = [
  [
    "signed in, a grant to a signed-out phone",
    "surface-pairing-joined",
    {
      options: { account: { ownerId: "A", key: true }, seed: { cloud: { status: signedIn } } },
      scan: async ({ page }) => {
        await page.getByRole("button", { name: "扫码连接" }).click();
        const phone = new PhoneSim(
          { token: "p", ownerId: null, recoveryKey: null },
          "77777777-7777-4777-8777-777777777777",
        );
        phone.scan(await decodeQr(page));
        await phone.join();
        await phone.step("/pair/hello", { hello: phone.helloProof() });
      },
      shown: (page) => [page.getByText(/^由.*授权 · /), page.getByRole("button", { name: "确认授权与连接" })],
    },
  ],
  [
    "signed out, a grant from a phone on another account",
    "surface-pairing-joined-signed-out",
    {
      options: { account: { ownerId: null, key: false }, seed: { cloud: { status: signedOut } } },
      scan: async (opened) => void (await phoneOnBScans(opened, phoneOnB(PhoneSim))),
      shown: (page) => [page.getByText(/^由.*授权 · /), page.getByRole("button", { name: "确认授权与连接" })],
    },
  ],
  [
    "signed in, a phone on another account",
    "surface-pairing-choose-source",
    {
      options: { account: { ownerId: "A", key: true }, seed: { cloud: { status: signedIn } } },
      scan: async (opened) => void (await phoneOnBJoins(opened, phoneOnB(PhoneSim))),
      shown: (page) => [
        page.getByText("选择提供云端数据的设备："),
        page.getByRole("button", { name: "使用此电脑的账号" }),
        page.getByRole("button", { name: "使用 iPhone 的账号" }),
      ],
      // The two choices look like buttons, not like the text around them.
      check: async (page) => {
        const looks = await page.getByRole("button", { name: /^使用/ }).evaluateAll((buttons) =>
          buttons.map((b) => {
            const cs = getComputedStyle(b);
            return [cs.borderTopWidth, cs.borderTopStyle, cs.borderRadius, cs.backgroundColor === "rgba(0, 0, 0, 0)"];
          }),
        );
        expect(looks).toEqual([
          ["1px", "solid", "8px", false],
          ["1px", "solid", "8px", false],
        ]);
      },
    },
  ],
];

describe("every pairing step on screen in Chromium", () => {
  it.each(joinings)(
    "%s: once the phone has scanned, its step is shown whole inside the dialog",
    async (_name, file, joining) => {
      const opened = await openDevices(joining.options);
      const { page } = opened;
      await joining.scan(opened);
      const elements = joining.shown(page);
      await elements.at(-1)!.waitFor();
      await expect.poll(() => page.locator(".device-pairing [role=status]").textContent()).toMatch(/^iPhone 已扫码/);
      await page.waitForFunction(() => !document.querySelector("body > .motion-ghost, body > .detail-morph"));
      const dialog = await boxOf(page, "dialog[open]");
      for (const [n, element] of elements.entries()) {
        await expect
          .poll(
            async () => {
              const b = await shownBox(element);
              return b.top >= dialog.top && b.bottom <= dialog.bottom && b.bottom - b.top >= b.height - 0.5;
            },
            { message: `element ${n}` },
          )
          .toBe(true);
      }
      await joining.check?.(page);
      expect(await surfaceFaults(page, "dialog[open]")).toEqual([]);
      mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: `${shots}${file}.png`, omitBackground: true });
      await opened.close();
    },
  );
});

const emit = (page: Page, event: string) => page.evaluate((e) => (window as any).__fakeHost.emit(e), event);

describe("the sync pause of the pairing view in Chromium", () => {
  it("is raised before the first poll, released while the panel is hidden and once the code expires", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let holding = true;
    const opened = await openDevices({
      clock: true,
      account: { ownerId: "A", key: true },
      seed: { cloud: { status: signedIn } },
      gate: (command) => (command === "cloud_pair_activity" && holding ? held : undefined),
    });
    const { page, service, backend } = opened;
    await expect.poll(() => service.pairs.size).toBe(1);
    const pair = [...service.pairs.values()][0];
    const polls = () => backend.requests.filter((r) => r.path === "/pair/state").length;
    await page.getByRole("button", { name: "扫码连接" }).click();
    await page.locator(".device-qr-frame img").waitFor();
    // While the back end has not yet answered the activation, nothing is polled.
    await runClock(page, 2_000);
    expect(polls()).toBe(0);
    holding = false;
    release();
    await expect.poll(() => backend.activityCalls).toEqual([true]);
    await expect.poll(polls).toBe(1);

    // Hidden for a minute: sync runs, the session is still polled; shown again, paused again.
    await emit(page, "panel_hidden");
    await expect.poll(() => backend.activityCalls).toEqual([true, false]);
    const before = polls();
    await runClock(page, 60_000);
    expect(backend.activity).toBe(0);
    expect(polls()).toBeGreaterThan(before);
    await emit(page, "panel_shown");
    await expect.poll(() => backend.activityCalls).toEqual([true, false, true]);

    // The code expires with the panel shown: the pause goes with it.
    await runClock(page, pair.expiresAt - service.now() + 1_000);
    await page.getByRole("button", { name: "刷新二维码" }).waitFor();
    await expect.poll(() => backend.activityCalls).toEqual([true, false, true, false]);
    // Hidden and shown again after expiry: still no pause.
    await emit(page, "panel_hidden");
    await emit(page, "panel_shown");
    await runClock(page, 2_000);
    expect(backend.activityCalls).toEqual([true, false, true, false]);
    await page.getByRole("button", { name: "返回设备" }).click();
    await page.locator(".device-qr-frame").waitFor({ state: "detached" });
    expect(backend.activity).toBe(0);
    await opened.close();
  });
});

describe("dates on the devices page in Chromium", () => {
  it("are written the Chinese way under an English locale", async () => {
    // 2026-12-18 20:57:00 in Shanghai, the browser's zone.
    const at = Date.UTC(2026, 11, 18, 12, 57, 0);
    const other = {
      id: "p",
      name: "iPhone p",
      platform: "iOS",
      deviceType: "smartphone",
      systemVersion: "18.1",
      isLocal: false,
      lastSeen: new Date(at).toISOString(),
      temporaryExpiresAt: at,
    };
    const local = {
      ...other,
      id: "l",
      name: "这台电脑",
      platform: "Linux",
      deviceType: "laptop",
      isLocal: true,
      temporaryExpiresAt: null,
    };
    const status = { ...signedIn, lastSuccess: at, temporaryExpiresAt: at };
    const opened = await openDevices({
      locale: "en-US",
      seed: { cloud: { status, directory: { devices: [local, other], local, error: null } } },
    });
    const { page } = opened;
    expect(await page.evaluate(() => new Date(Date.UTC(2026, 11, 18, 12, 57)).toLocaleString())).toBe(
      "12/18/2026, 8:57:00 PM",
    );
    await page.getByText("最近连接 · 2026/12/18 20:57:00").waitFor();
    expect(await page.locator(".device-sync-detail").textContent()).toBe("最近同步 · 20:57:00");
    expect(await page.getByText("临时授权至 2026/12/18 20:57:00，到期断开云同步。").count()).toBe(1);
    const titles = await page
      .locator(".device-row .device-temporary-badge")
      .evaluateAll((badges) => badges.map((b) => b.getAttribute("title")));
    expect(titles).toEqual(["临时授权至 2026/12/18 20:57:00", "临时授权至 2026/12/18 20:57:00"]);
    await opened.close();
  });
});

// What the view says when a step is refused or the service's word is not the user's.
interface Refusal {
  // Runs once the QR code is shown; answers the phone once it has joined (or null).
  meddle(opened: Opened): Promise<PhoneSim | null>;
  click: boolean;
  alert: string | null;
}
const refusals: [string, Refusal][] = [
  [
    "a hello that does not prove the QR secret",
    {
      meddle: async ({ page }) => {
        const phone = new PhoneSim(
          { token: "p", ownerId: null, recoveryKey: null },
          "77777777-7777-4777-8777-777777777777",
        );
        phone.scan(await decodeQr(page));
        await phone.join();
        await phone.step("/pair/hello", { hello: "A".repeat(43) });
        return phone;
      },
      click: true,
      alert: "手机配对校验未通过，请重新扫码",
    },
  ],
  [
    "a service that claims both sides confirmed",
    {
      meddle: async ({ page, backend }) => {
        backend.rewrite = (path, reply) =>
          path === "/pair/state" ? { ...reply, confirmations: { desktop: true, phone: true } } : reply;
        const phone = new PhoneSim(
          { token: "p", ownerId: null, recoveryKey: null },
          "77777777-7777-4777-8777-777777777777",
        );
        phone.scan(await decodeQr(page));
        await phone.join();
        await phone.step("/pair/hello", { hello: phone.helloProof() });
        return phone;
      },
      click: false,
      alert: null,
    },
  ],
  [
    "a computer whose clock is ten minutes behind the service's",
    {
      meddle: async ({ service }) => {
        const real = service.now;
        service.now = () => real() + 600_000;
        return null;
      },
      click: false,
      alert: "此电脑的时间不准确，请校准系统时间后重试",
    },
  ],
];

describe("truthful pairing texts in Chromium", () => {
  it.each(refusals)("%s", async (_name, refusal) => {
    const opened = await openDevices({ account: { ownerId: "A", key: true }, seed: { cloud: { status: signedIn } } });
    const { page, backend } = opened;
    await page.getByRole("button", { name: "扫码连接" }).click();
    await page.locator(".device-qr-frame img").waitFor();
    const phone = await refusal.meddle(opened);
    if (phone) await page.getByRole("button", { name: "确认授权与连接" }).waitFor();
    if (refusal.click) await page.getByRole("button", { name: "确认授权与连接" }).click();
    const alert = page.locator(".device-pairing [role=alert]");
    if (refusal.alert) await alert.getByText(refusal.alert).waitFor();
    // A few polls later the alert line still says it, and nothing reads as confirmed.
    const polls = backend.requests.filter((r) => r.path === "/pair/state").length;
    await expect
      .poll(() => backend.requests.filter((r) => r.path === "/pair/state").length, { timeout: 15_000 })
      .toBeGreaterThan(polls + 2);
    expect(await alert.count()).toBe(refusal.alert ? 1 : 0);
    if (refusal.alert) expect(await alert.textContent()).toBe(refusal.alert);
    expect(await page.getByText("已确认，正在连接…").count()).toBe(0);
    if (phone) expect(await page.getByRole("button", { name: "确认授权与连接" }).isEnabled()).toBe(true);
    expect(backend.requests.filter((r) => r.path === "/pair/confirm")).toEqual([]);
    await opened.close();
  });
});
