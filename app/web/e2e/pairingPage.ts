// The devices dialog of the built page in Chromium with the pairing back end bound: the Node fake
// back end and pairing service. Shared by the browser tests and the pairing benchmark.
import { randomBytes } from "node:crypto";
import jsQR from "jsqr";
import type { Browser, Page } from "playwright-core";
import type { PhoneSim } from "../../../cloud-service/test/sim/pairing";
import { installFakeHost, type FakeHostControl, type FakeSeed } from "../tests/fakeHost";
import { FakePairingBackend, FakePairingService, sealVault } from "../tests/pairing/fakeService";
import { routeSimulatorTo } from "../tests/pairing/simClient";
import type { PageServer } from "./support";

/* eslint-disable @typescript-eslint/no-explicit-any */
export const DESKTOP_ID = "33333333-3333-4333-8333-333333333333";
export const signedIn = { email: "a@example.com", enabled: true, keyReady: true, connected: true, state: "已连接" };

export interface Opened {
  page: Page;
  service: FakePairingService;
  backend: FakePairingBackend;
  close(): Promise<void>;
}

export interface Options {
  seed?: FakeSeed;
  account?: { ownerId: string | null; key: boolean };
  reducedMotion?: boolean;
  forcedColors?: boolean;
  // The browser's locale, as the session's LANG sets it (zh-CN unless given).
  locale?: string;
  // Drive the page's clock: it is paused after opening, the service's clock follows it.
  clock?: boolean;
  lifetimeMs?: number;
  // Awaited before each pairing command reaches the back end.
  gate?: (command: string) => Promise<void> | undefined;
  // Run on the loaded panel before the devices dialog opens (to hold its first reads, say).
  beforeOpen?: (page: Page) => Promise<void>;
}

// A panel with the fake host and the pairing back end bound, opened on the devices dialog.
export async function openDevices(browser: Browser, server: PageServer, options: Options = {}): Promise<Opened> {
  const service = new FakePairingService();
  routeSimulatorTo(service);
  const owner = options.account?.ownerId ?? null;
  const key = owner && options.account?.key ? randomBytes(32) : null;
  if (owner) service.vaults.set(owner, sealVault(owner, key ?? randomBytes(32)));
  const backend = new FakePairingBackend(service, { deviceId: DESKTOP_ID, ownerId: owner, recoveryKey: key });
  if (options.gate) {
    const invoke = backend.invoke.bind(backend);
    backend.invoke = async (command, args) => {
      await options.gate!(command);
      return invoke(command, args);
    };
  }
  const context = await browser.newContext({
    viewport: { width: 420, height: 460 },
    locale: options.locale ?? "zh-CN",
    timezoneId: "Asia/Shanghai",
    reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
    forcedColors: options.forcedColors ? "active" : "none",
  });
  const page = await context.newPage();
  if (options.lifetimeMs) service.lifetimeMs = options.lifetimeMs;
  if (options.clock) await page.clock.install({ time: Date.now() });
  await page.exposeBinding("__qnPairing", async (_source, command: string, args: any) => {
    try {
      return await backend.invoke(command, args);
    } catch (error: any) {
      return { __error: String(error?.message ?? error) };
    }
  });
  await page.addInitScript(`(${installFakeHost.toString()})(window, ${JSON.stringify(options.seed ?? {})});`);
  await page.goto(server.url);
  await options.beforeOpen?.(page);
  await page.getByRole("button", { name: "设置", exact: true }).click();
  await page.getByRole("menuitem", { name: /查看已连接设备/ }).click();
  // The opening animation's copy of the dialog goes when it ends.
  await page.waitForFunction(
    () =>
      document.querySelectorAll(".devices-page").length === 1 &&
      document.querySelector("dialog[open] .devices-page") !== null,
  );
  if (options.clock) {
    const base = Date.now() + 5_000;
    await page.clock.pauseAt(base);
    service.now = () => base + elapsed(page);
  }
  return { page, service, backend, close: () => context.close() };
}

// The page clock's advance since install, mirrored by the service's clock.
const advanced = new WeakMap<Page, number>();
const elapsed = (page: Page) => advanced.get(page) ?? 0;
export async function runClock(page: Page, ms: number) {
  await page.clock.runFor(ms);
  advanced.set(page, elapsed(page) + ms);
}

// Every toast the panel shows from now on, in order (one entry per appearance or change of text).
export async function recordToasts(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const w = window as any;
    w.__toasts = [];
    let last: Element | null = null;
    let lastText = "";
    new MutationObserver(() => {
      const toast = document.querySelector(".toast");
      const text = toast?.querySelector(".toast-message")?.textContent ?? "";
      if (text !== "" && (toast !== last || text !== lastText)) w.__toasts.push(text);
      last = toast;
      lastText = text;
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => (window as any).__toasts.slice());
}

export const hostCalls = (page: Page, command: string) =>
  page.evaluate(
    (c) => (window as unknown as { __fakeHost: FakeHostControl }).__fakeHost.callsOf(c).map((x) => x.args),
    command,
  );

// The QR code as the phone's camera would read it: the image's own pixels.
export async function decodeQr(page: Page): Promise<string> {
  await page.locator(".device-qr-frame img").waitFor();
  const { width, height, data } = await page.evaluate(async () => {
    const img = document.querySelector<HTMLImageElement>(".device-qr-frame img")!;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext("2d")!;
    ctx.drawImage(img, 0, 0);
    return {
      width: canvas.width,
      height: canvas.height,
      data: Array.from(ctx.getImageData(0, 0, canvas.width, canvas.height).data),
    };
  });
  const code = jsQR(Uint8ClampedArray.from(data), width, height);
  if (!code) throw new Error("no QR code in the image");
  return code.data;
}

export const style = (page: Page, selector: string, props: string[]) =>
  page.evaluate(
    ([sel, names]) => {
      const cs = getComputedStyle(document.querySelector(sel as string)!);
      return Object.fromEntries((names as string[]).map((n) => [n, cs.getPropertyValue(n)]));
    },
    [selector, props] as const,
  );

// A signed-out desktop opens "扫码登录"; a phone ready on account B scans, joins, proves the QR
// secret and confirms. The phone is made by the caller (the simulator's module is mocked there).
export async function phoneOnBScans(opened: Opened, makePhone: (recoveryKey: Buffer) => PhoneSim): Promise<PhoneSim> {
  const { page, service } = opened;
  const phoneKey = randomBytes(32);
  service.vaults.set("B", sealVault("B", phoneKey));
  await page.getByRole("button", { name: "登录 / 注册" }).click();
  await page.getByRole("button", { name: "扫码登录" }).click();
  const phone = makePhone(phoneKey);
  phone.scan(await decodeQr(page));
  await phone.join();
  await phone.step("/pair/hello", { hello: phone.helloProof() });
  await phone.step("/pair/confirm");
  return phone;
}

// A desktop signed in on account A opens "扫码连接"; a phone ready on account B scans and joins,
// so that the service asks which account provides the data.
export async function phoneOnBJoins(opened: Opened, makePhone: (recoveryKey: Buffer) => PhoneSim): Promise<PhoneSim> {
  const { page, service } = opened;
  const phoneKey = randomBytes(32);
  service.vaults.set("B", sealVault("B", phoneKey));
  await page.getByRole("button", { name: "扫码连接" }).click();
  const phone = makePhone(phoneKey);
  phone.scan(await decodeQr(page));
  await phone.join();
  return phone;
}

export const signedOut = { ...signedIn, email: null, enabled: false, keyReady: false, connected: false };
export const phoneOnB = (PhoneClass: typeof PhoneSim) => (recoveryKey: Buffer) =>
  new PhoneClass({ token: "p", ownerId: "B", recoveryKey }, "55555555-5555-4555-8555-555555555555");
