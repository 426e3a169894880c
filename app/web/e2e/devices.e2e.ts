// The devices page and the QR pairing view in Chromium on the built page. The pairing commands
// go through a binding to the Node fake back end and pairing service (node:crypto checks of every
// MAC, canonical text and digest); the phone is the project's simulator.
import { describe, expect, it, vi } from "vitest";
import { PhoneSim } from "../../../cloud-service/test/sim/pairing";
import { randomBytes } from "node:crypto";
import { constants, sealVault } from "../tests/pairing/fakeService";
import {
  DESKTOP_ID,
  decodeQr,
  hostCalls,
  openDevices as openWith,
  phoneOnB,
  phoneOnBJoins,
  phoneOnBScans,
  recordToasts,
  runClock,
  signedIn,
  signedOut,
  style,
  type Options,
} from "./pairingPage";
import { surfaceFaults, useBrowser } from "./support";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";

/* eslint-disable @typescript-eslint/no-explicit-any */

vi.mock("../../../cloud-service/test/client.ts", () => import("../tests/pairing/simClient"));

const { browser, server } = useBrowser();
const openDevices = (options: Options = {}) => openWith(browser(), server(), options);

const now = Date.now();
const phoneDevice = (id: string, seenAgo: number | null) => ({
  id,
  name: `iPhone ${id}`,
  platform: "iOS",
  deviceType: "smartphone",
  systemVersion: "18.1",
  isLocal: false,
  lastSeen: seenAgo === null ? null : new Date(now - seenAgo).toISOString(),
  temporaryExpiresAt: null,
});
const localDevice = {
  id: DESKTOP_ID,
  name: "这台电脑",
  platform: "Linux",
  deviceType: "laptop",
  systemVersion: "Debian 12",
  isLocal: true,
  lastSeen: new Date(now).toISOString(),
  temporaryExpiresAt: null,
};
const directoryOf = (...devices: object[]) => ({ devices, local: localDevice, error: null as string | null });

// The fake host's cloud model, changed in the page: the status is merged, the directory replaced.
const setCloud = (page: Page, change: { status?: object; directory?: object }) =>
  page.evaluate((c) => {
    const cloud = (window as any).__fakeHost.model.cloud;
    if (c.status) Object.assign(cloud.status, c.status);
    if (c.directory) cloud.directory = c.directory;
  }, change);
const emit = (page: Page, event: string) => page.evaluate((e) => (window as any).__fakeHost.emit(e), event);
const chipsOf = (page: Page) => page.locator("dialog[open] .device-row .device-status").allTextContents();
const alertOf = (page: Page) => page.locator("dialog[open] .devices-page > .group-error").textContent();

describe("the devices page in Chromium", () => {
  it("colours the chips, forced green and grey even under a rule that colours them otherwise", async () => {
    const opened = await openDevices({
      seed: {
        cloud: {
          status: signedIn,
          directory: {
            devices: [localDevice, phoneDevice("a", 1_000), phoneDevice("b", 200_000)],
            local: localDevice,
            error: null,
          },
        },
      },
    });
    const { page } = opened;
    await page.locator(".device-row").nth(2).waitFor();
    await page.addStyleTag({ content: ".devices-page .device-row .device-status { color: rgb(255, 0, 0); }" });
    const online = await style(page, ".device-row:nth-child(2) .device-status", ["color", "background-color"]);
    const offline = await style(page, ".device-row:nth-child(3) .device-status", ["color", "background-color"]);
    expect(online).toEqual({ color: "rgb(34, 131, 79)", "background-color": "rgb(237, 248, 241)" });
    expect(offline).toEqual({ color: "rgb(119, 132, 150)", "background-color": "rgb(242, 244, 247)" });
    await opened.close();
  });

  it("under forced colours both chips take the system text colour", async () => {
    const opened = await openDevices({
      forcedColors: true,
      seed: {
        cloud: {
          status: signedIn,
          directory: {
            devices: [localDevice, phoneDevice("a", 1_000), phoneDevice("b", null)],
            local: localDevice,
            error: null,
          },
        },
      },
    });
    const { page } = opened;
    await page.locator(".device-row").nth(2).waitFor();
    const canvasText = await page.evaluate(() => {
      const probe = document.createElement("span");
      probe.style.color = "CanvasText";
      document.body.append(probe);
      return getComputedStyle(probe).color;
    });
    for (const n of [2, 3])
      expect((await style(page, `.device-row:nth-child(${n}) .device-status`, ["color"])).color).toBe(canvasText);
    await opened.close();
  });

  it("with a temporary grant: badges in their colours, no QR tool, no prepared session, and the switch resumes", async () => {
    const ends = now + 86_400_000;
    const opened = await openDevices({
      clock: true,
      seed: {
        cloud: {
          status: {
            ...signedIn,
            email: "临时授权连接",
            enabled: false,
            keyReady: false,
            connected: false,
            temporaryExpiresAt: ends,
          },
          directory: directoryOf(localDevice),
        },
      },
    });
    const { page, service, backend } = opened;
    const badge = page.locator(".device-row .device-temporary-badge");
    await badge.waitFor();
    expect(await style(page, ".device-row .device-temporary-badge", ["color", "background-color"])).toEqual({
      color: "rgb(163, 97, 12)",
      "background-color": "rgb(255, 242, 217)",
    });
    const endText = await page.evaluate((t) => new Date(t).toLocaleString(), ends);
    expect(await badge.getAttribute("title")).toBe(`临时授权至 ${endText}`);
    expect(await page.getByText(`临时授权至 ${endText}，到期断开云同步。`).count()).toBe(1);
    expect(await page.locator(".device-account .device-temporary-badge").textContent()).toBe("临时");
    // The grant's line also while synchronisation is off, in the "enabled" look only while it is on.
    const line = page.locator(".device-account .account-cloud-state");
    expect(await line.textContent()).toBe("临时云同步已连接");
    expect(await line.getAttribute("class")).not.toMatch(/\benabled\b/);
    expect(await page.getByRole("button", { name: "扫码连接" }).count()).toBe(0);
    await runClock(page, 31_000);
    expect(service.pairs.size).toBe(0);
    expect(backend.requests).toEqual([]);

    await page.getByRole("switch", { name: /云同步/ }).click();
    await page.locator(".toast").getByText("临时云同步已恢复").waitFor();
    expect(await hostCalls(page, "cloud_enable")).toEqual([{ recoveryKey: null }]);
    expect(await page.getByRole("button", { name: "开启云同步" }).count()).toBe(0);
    await expect.poll(() => line.getAttribute("class")).toMatch(/\benabled\b/);
    expect(await line.textContent()).toBe("临时云同步已连接");
    await opened.close();
  });

  it.each([
    ["with motion", false, "matrix(0.96, 0, 0, 0.96, 0, 0)", "device-qr-spin"],
    ["under reduced motion", true, "none", "none"],
  ])("presses and spins %s", async (_name, reducedMotion, pressed, spin) => {
    // The session's making is held, so that the placeholder's spinner shows.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const gate = (command: string) => (command === "cloud_pair_context" ? held : undefined);
    const opened = await openDevices({
      reducedMotion,
      gate,
      account: { ownerId: null, key: false },
      seed: { cloud: { status: { ...signedIn, email: null } } },
    });
    const { page } = opened;
    const button = page.getByRole("button", { name: "登录 / 注册" });
    await button.hover();
    await page.mouse.down();
    await expect
      .poll(async () => (await style(page, ".device-welcome .device-primary", ["transform"])).transform)
      .toBe(pressed);
    await page.mouse.up();
    await page.getByRole("button", { name: "登录 / 注册" }).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "扫码登录" }).click();
    await page.locator(".device-qr-spinner").waitFor();
    expect((await style(page, ".device-qr-spinner", ["animation-name"]))["animation-name"]).toBe(spin);
    release();
    await opened.close();
  });
});

describe("the device list in Chromium", () => {
  it("is read every 2 s, one read at a time, and not at all once the dialog is closed", async () => {
    const opened = await openDevices({
      clock: true,
      seed: { cloud: { status: signedIn, directory: { devices: [localDevice], local: localDevice, error: null } } },
    });
    const { page } = opened;
    const reads = async () => (await hostCalls(page, "cloud_devices")).length;
    const first = await reads();
    await runClock(page, 2_000);
    expect(await reads()).toBe(first + 1);
    await runClock(page, 2_000);
    expect(await reads()).toBe(first + 2);
    await page.evaluate(() => (window as any).__fakeHost.hold("cloud_devices"));
    await runClock(page, 2_000);
    await runClock(page, 2_000);
    expect(await reads()).toBe(first + 3);
    await page.evaluate(() => (window as any).__fakeHost.held("cloud_devices")[0].release());
    await runClock(page, 2_000);
    expect(await reads()).toBe(first + 4);

    await page.evaluate(() => (window as any).__fakeHost.hold("cloud_devices"));
    await runClock(page, 2_000);
    expect(await reads()).toBe(first + 5);
    await page.getByRole("button", { name: "关闭", exact: true }).click();
    // The closing animation runs on the paused clock.
    await runClock(page, 1_000);
    await page.locator(".devices-page").waitFor({ state: "detached" });
    const late = { devices: [localDevice, phoneDevice("late", 0)], local: localDevice, error: null };
    await page.evaluate((answer) => (window as any).__fakeHost.held("cloud_devices")[0].release(answer), late);
    await runClock(page, 10_000);
    expect(await reads()).toBe(first + 5);
    expect(await page.getByText("iPhone late 已连接").count()).toBe(0);
    await opened.close();
  });
});

describe("announcements in Chromium", () => {
  it("a device that joins after the first answer is announced once, the local one never, a returning one again", async () => {
    let toasts!: () => Promise<string[]>;
    const opened = await openDevices({
      clock: true,
      beforeOpen: async (p) => void (toasts = await recordToasts(p)),
      seed: { cloud: { status: signedIn, directory: directoryOf(phoneDevice("a", 0)) } },
    });
    const { page } = opened;
    await page.locator(".device-row").first().waitFor();
    // The local device joins the roster (as when synchronisation starts); the event reads at once.
    await setCloud(page, { directory: directoryOf(localDevice, phoneDevice("a", 0)) });
    await emit(page, "connected_devices_changed");
    await expect.poll(() => page.locator("dialog[open] .device-row").count()).toBe(2);
    expect(await toasts()).toEqual([]);
    await setCloud(page, { directory: directoryOf(localDevice, phoneDevice("a", 0), phoneDevice("b", 0)) });
    await emit(page, "connected_devices_changed");
    await expect.poll(toasts).toEqual(["iPhone b 已连接"]);
    await expect.poll(() => page.locator("dialog[open] .device-row").count()).toBe(3);
    // Read again on the next ticks: b leaves, then comes back.
    await runClock(page, 2_000);
    await setCloud(page, { directory: directoryOf(localDevice, phoneDevice("a", 0)) });
    await runClock(page, 2_000);
    await expect.poll(() => page.locator("dialog[open] .device-row").count()).toBe(2);
    await setCloud(page, { directory: directoryOf(localDevice, phoneDevice("a", 0), phoneDevice("b", 0)) });
    await runClock(page, 2_000);
    await expect.poll(toasts).toEqual(["iPhone b 已连接", "iPhone b 已连接"]);
    await runClock(page, 4_000);
    expect(await toasts()).toEqual(["iPhone b 已连接", "iPhone b 已连接"]);
    await opened.close();
  });
});

describe("the account flows in Chromium", () => {
  it("a device seen 89,999 ms ago is connected, one seen 90,000 ms ago or never is not; no chip is while the account is offline", async () => {
    const opened = await openDevices({
      clock: true,
      seed: { cloud: { status: signedIn, directory: { devices: [localDevice], local: localDevice, error: null } } },
    });
    const { page } = opened;
    // Heartbeats as old as given when the next read (2 s on) answers.
    const seen = async (id: string | null, ago: number | null) => {
      const next = (await page.evaluate(() => Date.now())) + 2_000;
      const base = id === null ? localDevice : phoneDevice(id, 0);
      return { ...base, lastSeen: ago === null ? null : new Date(next - ago).toISOString() };
    };
    await setCloud(page, {
      directory: directoryOf(
        await seen(null, 0),
        await seen("fresh", 89_999),
        await seen("stale", 90_000),
        await seen("never", null),
      ),
    });
    await runClock(page, 2_000);
    await page.locator(".device-row").nth(3).waitFor();
    expect((await chipsOf(page)).slice(1)).toEqual(["已连接", "未连接", "未连接"]);

    const offline = ["未连接", "未连接"];
    const cases = [
      ["online", {}, null, ["已连接", "已连接"]],
      ["synchronisation off", { enabled: false }, null, offline],
      ["not connected", { enabled: true, connected: false }, null, offline],
      ["directory error", { connected: true }, "心跳失败", offline],
      ["online again", {}, null, ["已连接", "已连接"]],
    ] as const;
    for (const [name, status, error, chips] of cases) {
      const directory = { ...directoryOf(await seen(null, 0), await seen("fresh", 0)), error };
      await setCloud(page, { status, directory });
      await emit(page, "cloud_status_changed");
      await runClock(page, 2_000);
      await expect.poll(() => chipsOf(page), { message: name }).toEqual(chips);
      await expect
        .poll(() => page.getByText("设备名册暂未更新：心跳失败").count(), { message: name })
        .toBe(error ? 1 : 0);
    }
    await opened.close();
  });

  it("keeps six digits of the code and counts the resend down from 60 s", async () => {
    const opened = await openDevices({ clock: true, seed: { cloud: { status: { ...signedIn, email: null } } } });
    const { page } = opened;
    await page.getByRole("button", { name: "登录 / 注册" }).click();
    const code = page.getByPlaceholder("6 位验证码");
    await code.fill("12 ab 3456 78");
    expect(await code.inputValue()).toBe("123456");
    await code.fill("123");
    expect(await page.getByRole("button", { name: "登录并继续" }).isDisabled()).toBe(true);
    const send = page.locator(".cloud-login-code button");
    expect(await send.isDisabled()).toBe(true);
    const email = page.getByPlaceholder("输入邮箱");
    await email.fill("   ");
    expect(await send.isDisabled()).toBe(true);
    await email.fill("a@example.com");
    // Three digits: neither Enter nor a submit past the disabled button signs in.
    await code.press("Enter");
    await page
      .locator(".device-form")
      .first()
      .evaluate((form) => (form as HTMLFormElement).requestSubmit());
    expect(await hostCalls(page, "cloud_login")).toEqual([]);
    await send.click();
    await expect.poll(() => send.textContent()).toBe("60s 后重发");
    await runClock(page, 59_000);
    await expect.poll(() => send.textContent()).toBe("1s 后重发");
    expect(await send.isDisabled()).toBe(true);
    await runClock(page, 1_000);
    await expect.poll(() => send.textContent()).toBe("获取验证码");
    expect(await hostCalls(page, "cloud_send_code")).toEqual([{ email: "a@example.com" }]);
    await code.fill("654321");
    await code.press("Enter");
    await page.locator(".toast").getByText("登录成功，可以开启云同步").waitFor();
    expect(await hostCalls(page, "cloud_login")).toEqual([{ email: "a@example.com", code: "654321" }]);
    await page.locator(".device-account-copy strong").getByText("a@example.com").waitFor();
    await opened.close();
  });
});

describe("connecting and the account tools in Chromium", () => {
  it("an empty recovery key sends null and shows the new key once; with keyReady there is no key field", async () => {
    const opened = await openDevices({
      seed: { cloud: { status: { ...signedIn, enabled: false, keyReady: false, connected: false } } },
    });
    const { page } = opened;
    const syncSwitch = page.getByRole("switch", { name: /云同步/ });
    await syncSwitch.click();
    const keyField = page.getByPlaceholder("首台设备可留空");
    await keyField.waitFor();
    const enable = page.getByRole("button", { name: "开启云同步" });
    expect(await enable.isDisabled()).toBe(true);
    await page.locator(".cloud-consent input").check();
    await enable.click();
    const shown = page.locator("textarea.device-recovery");
    await expect.poll(() => shown.inputValue()).toBe("k".repeat(43));
    expect(await hostCalls(page, "cloud_enable")).toEqual([{ recoveryKey: null }]);
    // Focus selects the whole key; the browser's own copy goes to the back end instead.
    await shown.focus();
    expect(
      await shown.evaluate((t) => [(t as HTMLTextAreaElement).selectionStart, (t as HTMLTextAreaElement).selectionEnd]),
    ).toEqual([0, 43]);
    await page.keyboard.press("Control+C");
    await expect.poll(() => hostCalls(page, "cloud_copy_recovery_key")).toHaveLength(1);
    await page.locator(".toast").getByText("密钥已复制，请保存到密码管理器").waitFor();
    await page.getByRole("button", { name: "返回设备" }).click();
    expect(await shown.count()).toBe(0);

    await syncSwitch.click();
    await expect.poll(() => hostCalls(page, "cloud_disable")).toEqual([{ logout: false }]);
    await expect.poll(() => syncSwitch.getAttribute("aria-checked")).toBe("false");
    await syncSwitch.click();
    await enable.waitFor();
    expect(await keyField.count()).toBe(0);
    await opened.close();
  });

  it("one action at a time, its error before lastError, and the history download's busy button and note", async () => {
    const opened = await openDevices({ seed: { cloud: { status: { ...signedIn, lastError: "同步暂停" } } } });
    const { page } = opened;
    await expect.poll(() => alertOf(page)).toBe("同步暂停");
    await page.evaluate(() => (window as any).__fakeHost.hold("cloud_sync_now"));
    // Two clicks in one task: the second comes before the page has re-rendered.
    await page.locator(".device-account-tools button", { hasText: "立即同步" }).evaluate((b) => {
      (b as HTMLButtonElement).click();
      (b as HTMLButtonElement).click();
    });
    await expect.poll(() => page.evaluate(() => (window as any).__fakeHost.held("cloud_sync_now").length)).toBe(1);
    await page.evaluate(() => (window as any).__fakeHost.held("cloud_sync_now")[0].fail("网络不可用"));
    await page.locator(".toast").getByText("网络不可用").waitFor();
    await expect.poll(() => alertOf(page)).toBe("网络不可用");
    expect(await hostCalls(page, "cloud_sync_now")).toHaveLength(1);
    await page.getByRole("button", { name: "立即同步" }).click();
    await page.locator(".toast").getByText("已请求立即同步").waitFor();
    await expect.poll(() => alertOf(page)).toBe("同步暂停");

    await page.getByRole("button", { name: "下载历史内容" }).click();
    await page.locator(".toast").getByText("开始下载云端历史，不会改动系统剪贴板").waitFor();
    const downloading = page.getByRole("button", { name: "正在下载历史…" });
    await downloading.waitFor();
    expect(await downloading.isDisabled()).toBe(true);
    expect(await page.getByText("正在下载历史内容，完成后保留在本机；系统剪贴板不会被旧记录覆盖。").count()).toBe(1);
    await opened.close();
  });

  it("登录 / 注册 waits for the first status; leaving the pair flow while the QR code is made returns at once and closes that session", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const opened = await openDevices({
      account: { ownerId: null, key: false },
      gate: (command) => (command === "cloud_pair_context" ? held : undefined),
      beforeOpen: (p) => p.evaluate(() => (window as any).__fakeHost.hold("cloud_status")),
      seed: { cloud: { status: signedOut } },
    });
    const { page, service, backend } = opened;
    const start = page.getByRole("button", { name: "登录 / 注册" });
    expect(await start.isDisabled()).toBe(true);
    await page.evaluate(() => (window as any).__fakeHost.held("cloud_status")[0].release());
    await expect.poll(() => start.isEnabled()).toBe(true);
    await start.click();
    await page.getByRole("button", { name: "扫码登录" }).click();
    await page.getByText("正在生成二维码…").waitFor();
    await page.getByRole("button", { name: "返回设备" }).click();
    await start.waitFor();
    expect(service.pairs.size).toBe(0);
    // The session it was waiting for arrives after leaving: cancelled at the service, never shown.
    release();
    await expect.poll(() => [...service.pairs.values()].map((p) => p.state).sort()).toEqual(["cancelled", "pending"]);
    expect(await page.locator(".device-qr-frame, .device-pairing").count()).toBe(0);
    expect(backend.activityCalls).toEqual([]);
    await opened.close();
  });
});

describe("pairing in Chromium", () => {
  it("sends the chosen source when both devices hold different accounts", async () => {
    const opened = await openDevices({ account: { ownerId: "A", key: true }, seed: { cloud: { status: signedIn } } });
    const { page, backend } = opened;
    const phone = await phoneOnBJoins(opened, phoneOnB(PhoneSim));
    await page.getByRole("button", { name: "使用此电脑的账号" }).click();
    await page.getByText("由此电脑向 iPhone 授权 · 24 小时，到期断开云同步").waitFor();
    const select = backend.requests.filter((r) => r.path === "/pair/select").map((r) => JSON.parse(r.raw));
    expect(select).toEqual([{ id: phone.id, side: "desktop", source: "desktop" }]);
    await opened.close();
  });

  it("two devices of one account end at once with the noop notice", async () => {
    const opened = await openDevices({ account: { ownerId: "A", key: true }, seed: { cloud: { status: signedIn } } });
    const { page, service } = opened;
    const phoneKey = randomBytes(32);
    service.vaults.set("A", sealVault("A", phoneKey));
    await page.getByRole("button", { name: "扫码连接" }).click();
    const phone = new PhoneSim(
      { token: "p", ownerId: "A", recoveryKey: phoneKey },
      "66666666-6666-4666-8666-666666666666",
    );
    phone.scan(await decodeQr(page));
    await phone.join();
    await page.locator(".toast").getByText("两台设备均已认证，无需重复操作").waitFor();
    await page.locator(".device-pairing").waitFor({ state: "detached" });
    await opened.close();
  });

  it("shows the QR code the session made, counts down and offers a new one at 0", async () => {
    const opened = await openDevices({
      clock: true,
      lifetimeMs: 100_000,
      account: { ownerId: "A", key: true },
      seed: { cloud: { status: signedIn } },
    });
    const { page, service, backend } = opened;
    // A prepared session does not pause the sync thread; only a shown one does.
    await expect.poll(() => service.pairs.size).toBe(1);
    expect(backend.activityCalls).toEqual([]);
    await page.getByRole("button", { name: "扫码连接" }).click();
    const text = await decodeQr(page);
    const pair = [...service.pairs.values()].at(-1)!;
    const q = JSON.parse(text);
    expect(text).toBe(
      JSON.stringify({
        v: 2,
        environment: constants.environmentId,
        pairId: pair.id,
        desktopPublicKey: pair.desktop.publicKey,
        bootstrap: q.bootstrap,
        expiresAt: pair.expiresAt,
      }),
    );
    // The phone reads it and proves the QR secret: the bootstrap is the one the service expects.
    const phone = new PhoneSim({ token: "p", ownerId: "A", recoveryKey: null }, "44444444-4444-4444-8444-444444444444");
    phone.now = () => service.now();
    phone.scan(text);
    expect((await phone.join()).status).toBe(200);
    const left = async () => (await page.locator(".device-pairing > .device-help[role=status]").textContent()) ?? "";
    const seconds = async () => Number(/(\d+) 秒/.exec(await left())?.[1] ?? NaN);
    await runClock(page, 1_000);
    const first = await seconds();
    expect(first).toBeGreaterThan(90);
    await runClock(page, 1_000);
    await expect.poll(seconds).toBe(first - 1);
    await page.getByText("由此电脑向 iPhone 授权 · 同账号密钥认证").waitFor();
    await runClock(page, 1_000);
    await expect.poll(seconds).toBe(first - 2);
    expect(backend.activity).toBe(1);

    const expiresAt = pair.expiresAt;
    await runClock(page, expiresAt - service.now() + 1_000);
    await page.getByRole("button", { name: "刷新二维码" }).waitFor();
    expect(await left()).toBe("二维码已过期");
    expect(await page.getByRole("button", { name: "确认授权与连接" }).isDisabled()).toBe(true);
    const lateTicks = () =>
      service.log.filter(
        (l) => l.path === "/pair/state" && l.side === "desktop" && l.raw.id === pair.id && l.time >= expiresAt,
      ).length;
    await runClock(page, 600);
    await expect.poll(lateTicks).toBe(1);
    await runClock(page, 3_000);
    expect(lateTicks()).toBe(1);

    await page.getByRole("button", { name: "刷新二维码" }).click();
    await page.locator(".device-qr-frame img").waitFor();
    const renewed = JSON.parse(await decodeQr(page));
    expect(renewed.pairId).not.toBe(q.pairId);
    await expect.poll(() => backend.activityCalls).toEqual([true, false, true]);
    expect(await style(page, ".device-qr-frame", ["width", "height", "border-radius"])).toEqual({
      width: "216px",
      height: "216px",
      "border-radius": "8px",
    });

    await page.getByRole("button", { name: "返回设备" }).click();
    await page.locator(".device-qr-frame").waitFor({ state: "detached" });
    await expect.poll(() => backend.activity).toBe(0);
    await opened.close();
  });

  it("a tick's error is toasted once per distinct text in a row while the code is valid, never after expiry", async () => {
    let toasts!: () => Promise<string[]>;
    let hold: Promise<void> | null = null;
    let sent = 0;
    const opened = await openDevices({
      clock: true,
      lifetimeMs: 20_000,
      account: { ownerId: "A", key: true },
      seed: { cloud: { status: signedIn } },
      beforeOpen: async (p) => void (toasts = await recordToasts(p)),
      gate: (command) => (command === "cloud_pair_request" ? (sent++, hold ?? undefined) : undefined),
    });
    const { page, service, backend } = opened;
    await expect.poll(() => service.pairs.size).toBe(1);
    // The prepared session has too little time left: the click makes a new one and cancels it.
    await page.getByRole("button", { name: "扫码连接" }).click();
    await page.locator(".device-qr-frame img").waitFor();
    await expect.poll(() => [...service.pairs.values()].map((p) => p.state)).toEqual(["cancelled", "pending"]);
    const pair = [...service.pairs.values()].at(-1)!;
    // The poll made on showing, with the clock standing still.
    await expect.poll(() => service.log.filter((l) => l.path === "/pair/state" && l.raw.id === pair.id).length).toBe(1);
    // Exactly one more poll: the clock moves 500 ms at a time until its request leaves the page.
    // A poll starts only once the one before it has ended, so no two run at once.
    const nextPoll = async () => {
      const before = sent;
      await expect
        .poll(async () => (sent === before && (await runClock(page, 500)), sent), { timeout: 10_000 })
        .toBe(before + 1);
    };
    const failOnce = async (text: string) => {
      backend.failNext("cloud_pair_request", text);
      await nextPoll();
    };
    // The next poll is held while `meanwhile` runs, then fails with the text.
    const failHeld = async (text: string, meanwhile: () => Promise<void>) => {
      let release!: () => void;
      hold = new Promise<void>((r) => (release = r));
      await nextPoll();
      await meanwhile();
      backend.failNext("cloud_pair_request", text);
      hold = null;
      release();
      await expect.poll(() => backend.failures.get("cloud_pair_request")?.length).toBe(0);
    };
    const a = "无法连接扫码授权服务";
    const b = "扫码请求未完成，请重试或刷新二维码";
    await failOnce(a);
    // The same text again, after the first toast has gone: no second toast.
    await failHeld(a, () => runClock(page, 3_000));
    await failOnce(a);
    await failOnce(b);
    await failOnce(a);
    // A poll is taken only once the one before it has been handled, so only the last may be on its way.
    await expect.poll(toasts).toEqual([a, b, a]);
    expect(await page.locator(".device-pairing .group-error").textContent()).toBe(a);

    // A poll that started in time fails after expiry, then the one poll after it: both silent.
    const c = "扫码授权服务暂时不可用";
    await failHeld(c, async () => {
      await runClock(page, pair.expiresAt - (await page.evaluate(() => Date.now())) + 1_000);
      await page.getByRole("button", { name: "刷新二维码" }).waitFor();
    });
    await failOnce(c);
    await runClock(page, 3_000);
    expect(await toasts()).toEqual([a, b, a]);
    await opened.close();
  });

  // The other three directions and kinds: the desktop hands its key over (a grant to a signed-out
  // phone, or the key to a phone of its account), or receives its own account's key.
  it.each([
    [
      "a grant to a signed-out phone",
      "A",
      null,
      "desktop",
      "由此电脑向 iPhone 授权 · 24 小时，到期断开云同步",
      "已完成临时授权，有效期 24 小时",
    ],
    [
      "the key to a phone of the account",
      "A",
      "A",
      "desktop",
      "由此电脑向 iPhone 授权 · 同账号密钥认证",
      "密钥认证成功",
    ],
    [
      "the key from a phone of the account",
      "A",
      "A",
      "phone",
      "由 iPhone 向此电脑授权 · 同账号密钥认证",
      "密钥认证成功",
    ],
  ] as const)(
    "%s shows its line and ends with its notice once",
    async (_name, desktopOwner, phoneOwner, source, line, notice) => {
      const desktopKey = source === "desktop";
      const opened = await openDevices({
        account: { ownerId: desktopOwner, key: desktopKey },
        seed: { cloud: { status: { ...signedIn, keyReady: desktopKey } } },
      });
      const { page, backend, service } = opened;
      const phoneKey = randomBytes(32);
      if (!desktopKey) service.vaults.set(desktopOwner, sealVault(desktopOwner, phoneKey));
      const toasts = await recordToasts(page);
      await page.getByRole("button", { name: "扫码连接" }).click();
      const phone = new PhoneSim(
        { token: "p", ownerId: phoneOwner, recoveryKey: desktopKey ? null : phoneKey },
        "77777777-7777-4777-8777-777777777777",
      );
      phone.scan(await decodeQr(page));
      await phone.join();
      await phone.step("/pair/hello", { hello: phone.helloProof() });
      await phone.step("/pair/confirm");
      await page.getByText(line).waitFor();
      await page.getByRole("button", { name: "确认授权与连接" }).click();
      await expect.poll(() => service.pairs.get(phone.id)!.confirmDesktop).toBe(true);
      if (desktopKey) {
        await expect.poll(() => service.pairs.get(phone.id)!.envelope !== null).toBe(true);
        await phone.step("/pair/state");
        phone.receive();
        await phone.step("/pair/finish");
      } else {
        await phone.step("/pair/state");
        await phone.step("/pair/key", { envelope: phone.keyEnvelope() });
      }
      await page.locator(".toast").getByText(notice).waitFor();
      await page.locator(".device-pairing").waitFor({ state: "detached" });
      expect(await toasts(), "toasts").toEqual([notice]);
      expect(backend.installs.length).toBe(desktopKey ? 0 : 1);
      expect(service.refused).toEqual([]);
      await opened.close();
    },
    60_000,
  );

  it("a phone on account B grants this signed-out desktop 24 hours, confirmed by the user", async () => {
    const opened = await openDevices({
      account: { ownerId: null, key: false },
      seed: { cloud: { status: signedOut } },
    });
    const { page, backend, service } = opened;
    const phone = await phoneOnBScans(opened, phoneOnB(PhoneSim));
    await page.getByText("由 iPhone 向此电脑授权 · 24 小时，到期断开云同步").waitFor();
    // Nothing moves before the click.
    expect(service.pairs.get(phone.id)!.envelope).toBeNull();
    await page.getByRole("button", { name: "确认授权与连接" }).click();
    await page.getByRole("button", { name: "已确认，正在连接…" }).waitFor();
    await expect.poll(() => service.pairs.get(phone.id)!.confirmDesktop).toBe(true);
    await phone.step("/pair/state");
    await phone.step("/pair/key", { envelope: phone.keyEnvelope() });
    await page.locator(".toast").getByText("已完成临时授权，有效期 24 小时").waitFor();
    expect(backend.installs).toMatchObject([{ kind: "temporary", ownerId: "B", id: phone.id }]);
    expect(service.refused).toEqual([]);
    await page.locator(".device-pairing").waitFor({ state: "detached" });
    expect((await hostCalls(page, "cloud_status")).length).toBeGreaterThan(1);
    await opened.close();
  });
});

// The devices page and the pairing view at the panel's size: a screenshot of each (test-results/),
// no text cut without its ellipsis, no box squeezed, no control under a scroll bar.
describe("the devices surfaces in Chromium", () => {
  const shots = fileURLToPath(new URL("../test-results/", import.meta.url));
  it.each([
    ["devices page", false, "surface-devices"],
    ["pairing view", true, "surface-pairing"],
  ])("shows the %s whole", async (_name, pairing, file) => {
    const opened = await openDevices({
      account: { ownerId: "A", key: true },
      seed: { cloud: { status: signedIn, directory: directoryOf(localDevice, phoneDevice("a", 1_000)) } },
    });
    const { page } = opened;
    await page.locator(".device-row").nth(1).waitFor();
    if (pairing) {
      await page.getByRole("button", { name: "扫码连接" }).click();
      await page.locator("dialog[open] .device-qr-frame img").waitFor();
    }
    await page.waitForFunction(() => !document.querySelector("body > .motion-ghost, body > .detail-morph"));
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: `${shots}${file}.png`, omitBackground: true });
    expect(await surfaceFaults(page, "dialog[open]")).toEqual([]);
    await opened.close();
  });
});
