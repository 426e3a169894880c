import { freshHost } from "./desktopHost";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DevicesPage } from "../src/devices/DevicesPage";
import type { ConnectedDevice } from "../src/devices/devicesModel";
import type { PairingSession } from "../src/pairing/session";
import { defaultSettings } from "../src/host/types";
import type { FakeHostControl, FakeSeed } from "./fakeHost";

vi.mock("qrcode", () => ({ default: { toDataURL: vi.fn(async () => "data:image/png;base64,AA==") } }));

const START = Date.UTC(2026, 0, 15, 8, 0, 0);

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function device(id: string, extra: Partial<ConnectedDevice> = {}): ConnectedDevice {
  return {
    id,
    name: `设备 ${id}`,
    platform: "iOS",
    deviceType: "smartphone",
    systemVersion: "18.1",
    isLocal: false,
    lastSeen: new Date(START).toISOString(),
    temporaryExpiresAt: null,
    ...extra,
  };
}

const local = device("local", {
  name: "我的电脑",
  platform: "Linux",
  deviceType: "laptop",
  systemVersion: "Debian 12",
  isLocal: true,
  lastSeen: new Date(START).toISOString(),
});
const signedIn = { email: "a@example.com", enabled: true, keyReady: true, connected: true, state: "已连接" };

function fakeSession() {
  return {
    qr: "{}",
    state: { state: "pending", expiresAt: Date.now() + 300_000 },
    confirmationRequested: false,
    activate: vi.fn(async () => {}),
    pause: vi.fn(async () => {}),
    tick: vi.fn(async () => "waiting"),
    select: vi.fn(),
    confirm: vi.fn(),
    close: vi.fn(async () => {}),
  };
}

interface Mounted {
  host: FakeHostControl;
  notify: ReturnType<typeof vi.fn>;
  saved: ReturnType<typeof vi.fn>;
  createSession: ReturnType<typeof vi.fn>;
  unmount: () => void;
}

async function mount(
  seed: FakeSeed = {},
  createSession = vi.fn(async () => fakeSession() as unknown as PairingSession),
): Promise<Mounted> {
  const host = freshHost(seed);
  const notify = vi.fn();
  const saved = vi.fn(async () => {});
  const view = render(
    <DevicesPage
      devices={[]}
      settings={{ ...defaultSettings, ...(seed.settings ?? {}) }}
      platform="Linux"
      notify={notify}
      saved={saved}
      createSession={createSession}
    />,
  );
  await flush();
  return { host, notify, saved, createSession, unmount: view.unmount };
}

const chips = () => [...document.querySelectorAll(".device-status")].map((c) => c.textContent);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(START);
});

describe("the device list", () => {
  it("reads at 0, 2 and 4 s, skips a tick while a read is held, and stops when closed", async () => {
    const { host, unmount } = await mount({
      cloud: { status: signedIn, directory: { devices: [local], local, error: null } },
    });
    expect(host.callsOf("cloud_devices")).toHaveLength(1);
    await flush(2_000);
    expect(host.callsOf("cloud_devices")).toHaveLength(2);
    host.hold("cloud_devices");
    await flush(2_000);
    expect(host.callsOf("cloud_devices")).toHaveLength(3);
    await flush(2_000);
    expect(host.callsOf("cloud_devices")).toHaveLength(3);
    host.held("cloud_devices")[0].release();
    await flush(2_000);
    expect(host.callsOf("cloud_devices")).toHaveLength(4);
    host.hold("cloud_devices");
    await flush(2_000);
    unmount();
    host.held("cloud_devices")[0].release({ devices: [local, device("late")], local, error: null });
    await flush(10_000);
    expect(host.callsOf("cloud_devices")).toHaveLength(5);
    expect(host.listening("cloud_status_changed") + host.listening("connected_devices_changed")).toBe(0);
  });

  it("announces devices that join after the first answer, never the local one, again after leaving", async () => {
    const { host, notify } = await mount({
      cloud: { status: signedIn, directory: { devices: [local, device("a")], local, error: null } },
    });
    expect(notify).not.toHaveBeenCalled();
    host.model.cloud.directory = { devices: [local, device("a"), device("b")], local, error: null };
    host.emit("connected_devices_changed");
    await flush();
    expect(notify.mock.calls).toEqual([["设备 b 已连接"]]);
    host.model.cloud.directory = { devices: [local, device("a")], local, error: null };
    await flush(2_000);
    host.model.cloud.directory = { devices: [local, device("a"), device("b")], local, error: null };
    await flush(2_000);
    expect(notify.mock.calls).toEqual([["设备 b 已连接"], ["设备 b 已连接"]]);
  });

  it.each([
    ["89,999 ms old", signedIn, START - 89_999, null, "已连接"],
    ["90,000 ms old", signedIn, START - 90_000, null, "未连接"],
    ["missing", signedIn, null, null, "未连接"],
    ["fresh, synchronisation off", { ...signedIn, enabled: false }, START, null, "未连接"],
    ["fresh, not connected", { ...signedIn, connected: false }, START, null, "未连接"],
    ["fresh, directory error", signedIn, START, "心跳失败", "未连接"],
  ])("a lastSeen %s shows the chip", async (_name, status, seen, error, chip) => {
    const other = device("a", { lastSeen: seen === null ? null : new Date(seen).toISOString() });
    await mount({ cloud: { status, directory: { devices: [local, other], local, error } } });
    const row = [...document.querySelectorAll(".device-row")][1] as HTMLElement;
    expect(within(row).getByText(chip)).toBeTruthy();
    if (error) {
      expect(screen.getByText(`设备名册暂未更新：${error}`)).toBeTruthy();
      expect(chips().every((c) => c === "未连接")).toBe(true);
    }
  });

  it("signed out, shows no roster error left from the account before", async () => {
    const { host } = await mount({
      cloud: { status: signedIn, directory: { devices: [local, device("a")], local, error: "心跳失败" } },
    });
    expect(screen.getByText("设备名册暂未更新：心跳失败")).toBeTruthy();
    host.model.cloud.status = {
      ...host.model.cloud.status,
      email: null,
      enabled: false,
      keyReady: false,
      connected: false,
    };
    host.emit("cloud_status_changed");
    await flush(2_000);
    expect(screen.getByText("让剪贴板，连接你的设备")).toBeTruthy();
    expect(screen.queryByText(/设备名册暂未更新/)).toBeNull();
  });
});

describe("sign-in", () => {
  it("keeps only six digits, refuses a short code and counts the resend down", async () => {
    const { host, notify } = await mount();
    fireEvent.click(button("登录 / 注册"));
    const code = screen.getByPlaceholderText("6 位验证码") as HTMLInputElement;
    fireEvent.change(code, { target: { value: "1a2 3b45" } });
    expect(code.value).toBe("12345");
    expect(button("登录并继续").disabled).toBe(true);
    fireEvent.submit(code.closest("form")!);
    await flush();
    expect(host.callsOf("cloud_login")).toHaveLength(0);
    fireEvent.change(code, { target: { value: "1234567" } });
    expect(code.value).toBe("123456");

    const email = screen.getByPlaceholderText("输入邮箱") as HTMLInputElement;
    fireEvent.change(email, { target: { value: "   " } });
    expect(button("获取验证码").disabled).toBe(true);
    fireEvent.change(email, { target: { value: "a@example.com" } });
    fireEvent.click(button("获取验证码"));
    await flush();
    expect(host.callsOf("cloud_send_code")[0].args).toEqual({ email: "a@example.com" });
    expect(notify).toHaveBeenCalledWith("验证码已发送，请查看邮箱");
    expect(button("60s 后重发").disabled).toBe(true);
    await flush(59_000);
    expect(button("1s 后重发").disabled).toBe(true);
    await flush(1_000);
    expect(button("获取验证码").disabled).toBe(false);

    fireEvent.submit(code.closest("form")!);
    await flush();
    expect(host.callsOf("cloud_login")[0].args).toEqual({ email: "a@example.com", code: "123456" });
    expect(notify).toHaveBeenLastCalledWith("登录成功，可以开启云同步");
    expect(screen.getByText("a@example.com")).toBeTruthy();
  });

  it("disables 登录 / 注册 until the first status answer", async () => {
    const host = freshHost();
    host.hold("cloud_status");
    render(
      <DevicesPage
        devices={[]}
        settings={defaultSettings}
        platform="Linux"
        notify={vi.fn()}
        saved={async () => {}}
        createSession={vi.fn(async () => fakeSession() as unknown as PairingSession)}
      />,
    );
    await flush();
    expect(button("登录 / 注册").disabled).toBe(true);
    host.held("cloud_status")[0].release();
    await flush();
    expect(button("登录 / 注册").disabled).toBe(false);
  });
});

describe("connecting and the account", () => {
  it("an empty recovery key sends null and a new key opens the key flow; with keyReady there is no field", async () => {
    const { host, notify } = await mount({
      cloud: { status: { ...signedIn, enabled: false, keyReady: false, connected: false } },
    });
    fireEvent.click(screen.getByRole("switch", { name: /云同步/ }));
    expect(screen.getByPlaceholderText("首台设备可留空")).toBeTruthy();
    expect(
      screen.getByText(/^同步新复制的内容、收藏和分组。首次共享收藏与分组以最先开启同步的电脑为准，/),
    ).toBeTruthy();
    expect(button("开启云同步").disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(button("开启云同步"));
    await flush();
    expect(host.callsOf("cloud_enable")[0].args).toEqual({ recoveryKey: null });
    expect(notify).toHaveBeenCalledWith("本机已连接云同步");
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("k".repeat(43));
    fireEvent.copy(screen.getByRole("textbox"));
    await flush();
    expect(host.callsOf("cloud_copy_recovery_key")).toHaveLength(1);
    fireEvent.click(button("返回设备"));
    await flush();
    fireEvent.click(screen.getByRole("switch", { name: /云同步/ }));
    await flush();
    expect(host.callsOf("cloud_disable")[0].args).toEqual({ logout: false });
    fireEvent.click(screen.getByRole("switch", { name: /云同步/ }));
    await flush();
    expect(screen.queryByPlaceholderText("首台设备可留空")).toBeNull();
  });

  it("with a temporary grant shows the badges, prepares no session and resumes with a null key", async () => {
    const ends = START + 86_400_000;
    const status = {
      ...signedIn,
      email: "临时授权连接",
      enabled: false,
      keyReady: false,
      connected: false,
      temporaryExpiresAt: ends,
    };
    const { host, createSession } = await mount({
      cloud: { status, directory: { devices: [{ ...local }], local, error: null } },
    });
    const header = document.querySelector(".device-account") as HTMLElement;
    expect(within(header).getByText("临时")).toBeTruthy();
    const line = header.querySelector(".account-cloud-state")!;
    expect(line.textContent).toBe("临时云同步已连接");
    expect(line.classList.contains("enabled")).toBe(false);
    expect(screen.queryByRole("button", { name: "扫码连接" })).toBeNull();
    const badge = document.querySelector(".device-row .device-temporary-badge") as HTMLElement;
    expect(badge.title).toBe(`临时授权至 ${new Date(ends).toLocaleString("zh-CN")}`);
    await flush(30_000);
    expect(createSession).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("switch", { name: /云同步/ }));
    await flush();
    expect(host.callsOf("cloud_enable")[0].args).toEqual({ recoveryKey: null });
    expect(document.querySelector(".account-cloud-state")!.classList.contains("enabled")).toBe(true);
  });

  it("shows the recovery key once and logs out back to the welcome", async () => {
    const { host, notify } = await mount({ cloud: { status: signedIn } });
    fireEvent.click(button("恢复密钥"));
    await flush();
    expect(notify).toHaveBeenLastCalledWith("恢复密钥已显示，请妥善保存");
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("k".repeat(43));
    fireEvent.click(button("返回设备"));
    await flush();
    expect(screen.queryByRole("textbox")).toBeNull();
    fireEvent.click(button("退出账号"));
    await flush();
    expect(host.callsOf("cloud_disable")[0].args).toEqual({ logout: true });
    expect(notify).toHaveBeenLastCalledWith("已退出账号");
    expect(screen.getByText("让剪贴板，连接你的设备")).toBeTruthy();
  });

  it("a running history download disables its button and shows the note", async () => {
    await mount({ cloud: { status: { ...signedIn, historyDownloading: true } } });
    expect(button("正在下载历史…").disabled).toBe(true);
    expect(screen.getByText("正在下载历史内容，完成后保留在本机；系统剪贴板不会被旧记录覆盖。")).toBeTruthy();
  });

  it("a second click while an action runs does nothing; a failure shows before lastError", async () => {
    const { host, notify } = await mount({ cloud: { status: { ...signedIn, lastError: "同步暂停" } } });
    expect(screen.getByRole("alert").textContent).toBe("同步暂停");
    host.hold("cloud_sync_now");
    fireEvent.click(button("立即同步"));
    fireEvent.click(button("立即同步"));
    await flush();
    expect(host.callsOf("cloud_sync_now")).toHaveLength(1);
    host.held("cloud_sync_now")[0].fail("网络不可用");
    await flush();
    expect(notify).toHaveBeenLastCalledWith("网络不可用", "error");
    expect(screen.getByRole("alert").textContent).toBe("网络不可用");
  });

  it("the automatic-receive switch inverts the setting and awaits the panel's reload", async () => {
    const { host, notify, saved } = await mount({ cloud: { status: signedIn } });
    let finish!: () => void;
    saved.mockImplementationOnce(() => new Promise<void>((resolve) => (finish = resolve)));
    fireEvent.click(screen.getByRole("switch", { name: /自动接收/ }));
    await flush();
    expect(host.callsOf("update_settings")[0].args.settings.autoReceiveClipboard).toBe(true);
    expect(notify).not.toHaveBeenCalled();
    finish();
    await flush();
    expect(notify).toHaveBeenCalledWith("已开启自动接收");
  });
});

describe("pairing from the page", () => {
  it("leaving while the QR code is being made returns at once and closes the late session", async () => {
    const makers: ((s: PairingSession) => void)[] = [];
    const late = fakeSession();
    const createSession = vi.fn(() => new Promise<PairingSession>((r) => makers.push(r)));
    await mount({ cloud: { status: signedIn } }, createSession);
    fireEvent.click(button("扫码连接"));
    await flush();
    expect(screen.getByText("正在生成二维码…")).toBeTruthy();
    fireEvent.click(button("返回设备"));
    await flush();
    expect(screen.queryByText("正在生成二维码…")).toBeNull();
    makers[0](late as unknown as PairingSession);
    await flush();
    expect(late.close).toHaveBeenCalled();
    expect(late.activate).not.toHaveBeenCalled();
  });

  it("shows a prepared session and keeps the next one ready", async () => {
    const { createSession } = await mount({ cloud: { status: signedIn } });
    expect(createSession).toHaveBeenCalledTimes(1);
    fireEvent.click(button("扫码连接"));
    await flush();
    expect(screen.getByRole("img")).toBeTruthy();
    const shown = (await createSession.mock.results[0].value) as ReturnType<typeof fakeSession>;
    expect(shown.activate).toHaveBeenCalledTimes(1);
    fireEvent.click(button("返回设备"));
    await flush();
    expect(shown.close).toHaveBeenCalled();
    expect(createSession).toHaveBeenCalledTimes(2);
  });

  it("a failed start shows the error and offers a new QR code", async () => {
    const createSession = vi.fn(async () => {
      throw new Error("扫码服务或账号状态已变化，请重新打开二维码");
    });
    const { notify } = await mount({ cloud: { status: signedIn } }, createSession);
    fireEvent.click(button("扫码连接"));
    await flush();
    expect(notify).toHaveBeenCalledWith("扫码服务或账号状态已变化，请重新打开二维码", "error");
    expect(button("重新生成二维码")).toBeTruthy();
  });
});
