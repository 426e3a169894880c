// The devices page and the QR pairing view in Chromium on the built page. The pairing commands
// go through a binding to the Node fake back end and pairing service (node:crypto checks of every
// MAC, canonical text and digest); the phone is the project's simulator.
import { describe, expect, it, vi } from "vitest";
import { PhoneSim } from "../../../../cloud-service/test/sim/pairing";
import { randomBytes } from "node:crypto";
import { constants, sealVault } from "../tests/pairing/fakeService";
import { DESKTOP_ID, decodeQr, hostCalls, openDevices as openWith, phoneOnB, phoneOnBScans, runClock, signedIn, signedOut, style, type Options } from "./pairingPage";
import { useBrowser } from "./support";

vi.mock("../../../../cloud-service/test/client.ts", () => import("../tests/pairing/simClient"));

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
const localDevice = { id: DESKTOP_ID, name: "这台电脑", platform: "Linux", deviceType: "laptop", systemVersion: "Debian 12", isLocal: true, lastSeen: new Date(now).toISOString(), temporaryExpiresAt: null };

describe("the devices page in Chromium", () => {
  it("colours the chips, forced green and grey even under a rule that colours them otherwise", async () => {
    const opened = await openDevices({ seed: { cloud: { status: signedIn, directory: { devices: [localDevice, phoneDevice("a", 1_000), phoneDevice("b", 200_000)], local: localDevice, error: null } } } });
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
    const opened = await openDevices({ forcedColors: true, seed: { cloud: { status: signedIn, directory: { devices: [localDevice, phoneDevice("a", 1_000), phoneDevice("b", null)], local: localDevice, error: null } } } });
    const { page } = opened;
    await page.locator(".device-row").nth(2).waitFor();
    const canvasText = await page.evaluate(() => {
      const probe = document.createElement("span");
      probe.style.color = "CanvasText";
      document.body.append(probe);
      return getComputedStyle(probe).color;
    });
    for (const n of [2, 3]) expect((await style(page, `.device-row:nth-child(${n}) .device-status`, ["color"])).color).toBe(canvasText);
    await opened.close();
  });

  it("shows the temporary badge in its colours and the grant's end", async () => {
    const ends = now + 86_400_000;
    const opened = await openDevices({
      seed: { cloud: { status: { ...signedIn, email: "临时授权连接", keyReady: false, temporaryExpiresAt: ends }, directory: { devices: [localDevice], local: localDevice, error: null } } },
    });
    const { page } = opened;
    const badge = page.locator(".device-row .device-temporary-badge");
    await badge.waitFor();
    expect(await style(page, ".device-row .device-temporary-badge", ["color", "background-color"])).toEqual({ color: "rgb(163, 97, 12)", "background-color": "rgb(255, 242, 217)" });
    expect(await badge.getAttribute("title")).toMatch(/^临时授权至 /);
    expect(await page.locator(".device-account .device-temporary-badge").textContent()).toBe("临时");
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
    const opened = await openDevices({ reducedMotion, gate, account: { ownerId: null, key: false }, seed: { cloud: { status: { ...signedIn, email: null } } } });
    const { page } = opened;
    const button = page.getByRole("button", { name: "登录 / 注册" });
    await button.hover();
    await page.mouse.down();
    await expect.poll(async () => (await style(page, ".device-welcome .device-primary", ["transform"])).transform).toBe(pressed);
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
    const opened = await openDevices({ clock: true, seed: { cloud: { status: signedIn, directory: { devices: [localDevice], local: localDevice, error: null } } } });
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

describe("the account flows in Chromium", () => {
  it("a device seen 89,999 ms ago is connected, one seen 90,000 ms ago is not", async () => {
    const opened = await openDevices({ clock: true, seed: { cloud: { status: signedIn, directory: { devices: [localDevice], local: localDevice, error: null } } } });
    const { page } = opened;
    const next = (await page.evaluate(() => Date.now())) + 2_000;
    const seen = (id: string, ago: number) => ({ ...phoneDevice(id, 0), lastSeen: new Date(next - ago).toISOString() });
    const directory = { devices: [localDevice, seen("fresh", 89_999), seen("stale", 90_000)], local: localDevice, error: null };
    await page.evaluate((d) => ((window as any).__fakeHost.model.cloud.directory = d), directory);
    await runClock(page, 2_000);
    await page.locator(".device-row").nth(2).waitFor();
    const chips = await page.locator("dialog[open] .device-row .device-status").allTextContents();
    expect(chips.slice(1)).toEqual(["已连接", "未连接"]);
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
    await page.getByPlaceholder("输入邮箱").fill("a@example.com");
    await send.click();
    await expect.poll(() => send.textContent()).toBe("60s 后重发");
    await runClock(page, 59_000);
    await expect.poll(() => send.textContent()).toBe("1s 后重发");
    expect(await send.isDisabled()).toBe(true);
    await runClock(page, 1_000);
    await expect.poll(() => send.textContent()).toBe("获取验证码");
    expect(await hostCalls(page, "cloud_send_code")).toEqual([{ email: "a@example.com" }]);
    await opened.close();
  });
});

describe("pairing in Chromium", () => {
  it("sends the chosen source when both devices hold different accounts", async () => {
    const opened = await openDevices({ account: { ownerId: "A", key: true }, seed: { cloud: { status: signedIn } } });
    const { page, backend, service } = opened;
    const phoneKey = randomBytes(32);
    service.vaults.set("B", sealVault("B", phoneKey));
    await page.getByRole("button", { name: "扫码连接" }).click();
    const phone = phoneOnB(PhoneSim)(phoneKey);
    phone.scan(await decodeQr(page));
    await phone.join();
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
    const phone = new PhoneSim({ token: "p", ownerId: "A", recoveryKey: phoneKey }, "66666666-6666-4666-8666-666666666666");
    phone.scan(await decodeQr(page));
    await phone.join();
    await page.locator(".toast").getByText("两台设备均已认证，无需重复操作").waitFor();
    await page.locator(".device-pairing").waitFor({ state: "detached" });
    await opened.close();
  });

  it("shows the QR code the session made, counts down and offers a new one at 0", async () => {
    const opened = await openDevices({ clock: true, lifetimeMs: 100_000, account: { ownerId: "A", key: true }, seed: { cloud: { status: signedIn } } });
    const { page, service, backend } = opened;
    // A prepared session does not pause the sync thread; only a shown one does.
    await expect.poll(() => service.pairs.size).toBe(1);
    expect(backend.activityCalls).toEqual([]);
    await page.getByRole("button", { name: "扫码连接" }).click();
    const text = await decodeQr(page);
    const pair = [...service.pairs.values()].at(-1)!;
    const q = JSON.parse(text);
    expect(text).toBe(JSON.stringify({ v: 2, environment: constants.environmentId, pairId: pair.id, desktopPublicKey: pair.desktop.publicKey, bootstrap: q.bootstrap, expiresAt: pair.expiresAt }));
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
    const lateTicks = () => service.log.filter((l) => l.path === "/pair/state" && l.side === "desktop" && l.raw.id === pair.id && l.time >= expiresAt).length;
    await runClock(page, 600);
    await expect.poll(lateTicks).toBe(1);
    await runClock(page, 3_000);
    expect(lateTicks()).toBe(1);

    await page.getByRole("button", { name: "刷新二维码" }).click();
    await page.locator(".device-qr-frame img").waitFor();
    const renewed = JSON.parse(await decodeQr(page));
    expect(renewed.pairId).not.toBe(q.pairId);
    await expect.poll(() => backend.activityCalls).toEqual([true, false, true]);
    expect(await style(page, ".device-qr-frame", ["width", "height", "border-radius"])).toEqual({ width: "216px", height: "216px", "border-radius": "8px" });

    await page.getByRole("button", { name: "返回设备" }).click();
    await page.locator(".device-qr-frame").waitFor({ state: "detached" });
    await expect.poll(() => backend.activity).toBe(0);
    await opened.close();
  });

  // The other three directions and kinds: the desktop hands its key over (a grant to a signed-out
  // phone, or the key to a phone of its account), or receives its own account's key.
  it.each([
    ["a grant to a signed-out phone", "A", null, "desktop", "由此电脑向 iPhone 授权 · 24 小时，到期断开云同步", "已完成临时授权，有效期 24 小时"],
    ["the key to a phone of the account", "A", "A", "desktop", "由此电脑向 iPhone 授权 · 同账号密钥认证", "密钥认证成功"],
    ["the key from a phone of the account", "A", "A", "phone", "由 iPhone 向此电脑授权 · 同账号密钥认证", "密钥认证成功"],
  ] as const)("%s shows its line and ends with its notice once", async (_name, desktopOwner, phoneOwner, source, line, notice) => {
    const desktopKey = source === "desktop";
    const opened = await openDevices({ account: { ownerId: desktopOwner, key: desktopKey }, seed: { cloud: { status: { ...signedIn, keyReady: desktopKey } } } });
    const { page, backend, service } = opened;
    const phoneKey = randomBytes(32);
    if (!desktopKey) service.vaults.set(desktopOwner, sealVault(desktopOwner, phoneKey));
    await page.evaluate(() => {
      const w = window as any;
      w.__toasts = [];
      new MutationObserver(() => {
        const shown = document.querySelector(".toast .toast-message")?.textContent;
        if (shown && shown !== w.__toasts.at(-1)) w.__toasts.push(shown);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole("button", { name: "扫码连接" }).click();
    const phone = new PhoneSim({ token: "p", ownerId: phoneOwner, recoveryKey: desktopKey ? null : phoneKey }, "77777777-7777-4777-8777-777777777777");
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
    expect(await page.evaluate(() => (window as any).__toasts.filter((t: string) => t !== "")), "toasts").toEqual([notice]);
    expect(backend.installs.length).toBe(desktopKey ? 0 : 1);
    expect(service.refused).toEqual([]);
    await opened.close();
  }, 60_000);

  it("a phone on account B grants this signed-out desktop 24 hours, confirmed by the user", async () => {
    const opened = await openDevices({ account: { ownerId: null, key: false }, seed: { cloud: { status: signedOut } } });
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
