import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { PairState, StepResult } from "../src/pairing/session";
import { PairingView } from "../src/pairing/PairingView";

vi.mock("qrcode", () => ({
  default: { toDataURL: vi.fn(async (text: string) => `data:image/png;base64,${btoa(text)}`) },
}));

const START = Date.UTC(2026, 0, 15, 8, 0, 0);

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

// A session whose ticks answer what the test scripts.
class ScriptedSession {
  qr = '{"v":2}';
  state: PairState;
  confirmationRequested = false;
  steps: (StepResult | Error | (() => StepResult))[] = [];
  activate = vi.fn(async () => {});
  pause = vi.fn(async () => {});
  close = vi.fn(async () => {});
  select = vi.fn(async (source: "desktop" | "phone") => {
    this.state = {
      ...this.state,
      decision: { kind: "temporary", source, target: source === "desktop" ? "phone" : "desktop" },
    };
  });
  confirm = vi.fn(async () => {
    this.confirmationRequested = true;
  });
  tick = vi.fn(async (): Promise<StepResult> => {
    const next = this.steps.shift() ?? "waiting";
    if (next instanceof Error) throw next;
    return typeof next === "function" ? next() : next;
  });
  constructor(state: PairState = {}) {
    this.state = { state: "pending", expiresAt: START + 300_000, revision: 1, ...state };
  }
}

function show(session: ScriptedSession, shown = true) {
  const notify = vi.fn();
  const completed = vi.fn();
  const renew = vi.fn();
  const view = render(
    <PairingView session={session} notify={notify} completed={completed} renew={renew} shown={shown} />,
  );
  const setShown = (flag: boolean) =>
    view.rerender(<PairingView session={session} notify={notify} completed={completed} renew={renew} shown={flag} />);
  return { notify, completed, renew, view, setShown };
}

const phone = { publicKey: "BPHONE" };

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(START);
});

describe("the pairing view", () => {
  it("shows the QR image and the countdown, activates once and closes when left", async () => {
    const session = new ScriptedSession();
    const { view } = show(session);
    await flush();
    const img = screen.getByRole("img") as HTMLImageElement;
    expect(img.src).toBe(`data:image/png;base64,${btoa(session.qr)}`);
    expect(img.alt).toBe("用已认证的 iPhone 扫描，或向 iPhone 授权");
    expect(screen.getByText("请用 iPhone 扫码 · 300 秒后失效")).toBeTruthy();
    await flush(1_000);
    expect(screen.getByText("请用 iPhone 扫码 · 299 秒后失效")).toBeTruthy();
    expect(session.activate).toHaveBeenCalledTimes(1);
    expect(session.tick.mock.calls.length).toBeGreaterThanOrEqual(2);
    view.unmount();
    expect(session.close).toHaveBeenCalledTimes(1);
    const ticks = session.tick.mock.calls.length;
    await flush(5_000);
    expect(session.tick.mock.calls.length).toBe(ticks);
  });

  it.each([
    ["noop", { kind: "noop" }, "两台设备均已认证，无需重复操作"],
    ["source-complete", { kind: "temporary", source: "desktop", target: "phone" }, "已完成临时授权，有效期 24 小时"],
    ["installed", { kind: "temporary", source: "phone", target: "desktop" }, "已完成临时授权，有效期 24 小时"],
    ["installed", { kind: "permanent-key", source: "phone", target: "desktop" }, "密钥认证成功"],
  ] as const)("ends with %s of %o and notifies %s once", async (result, decision, notice) => {
    const session = new ScriptedSession({ decision, phone });
    session.steps = [result as StepResult];
    const { notify, completed } = show(session);
    await flush(3_000);
    expect(notify.mock.calls).toEqual([[notice]]);
    expect(completed).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ kind: "temporary", source: "desktop" }, "由此电脑向 iPhone 授权 · 24 小时，到期断开云同步"],
    [{ kind: "temporary", source: "phone" }, "由 iPhone 向此电脑授权 · 24 小时，到期断开云同步"],
    [{ kind: "permanent-key", source: "desktop" }, "由此电脑向 iPhone 授权 · 同账号密钥认证"],
    [{ kind: "permanent-key", source: "phone" }, "由 iPhone 向此电脑授权 · 同账号密钥认证"],
  ])("states the decision %o", async (decision, line) => {
    const session = new ScriptedSession({ decision, phone });
    show(session);
    await flush();
    expect(screen.getByText(line)).toBeTruthy();
    const button = screen.getByRole("button", { name: "确认授权与连接" });
    fireEvent.click(button);
    await flush();
    expect(session.confirm).toHaveBeenCalledTimes(1);
    expect((screen.getByRole("button", { name: "已确认，正在连接…" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("offers the source choice and sends it", async () => {
    const session = new ScriptedSession({ decision: { kind: "choose-source" }, phone });
    show(session);
    await flush();
    expect(screen.getByText("选择提供云端数据的设备：")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "使用 iPhone 的账号" }));
    await flush();
    expect(session.select).toHaveBeenCalledWith("phone");
    expect(screen.getByText("由 iPhone 向此电脑授权 · 24 小时，到期断开云同步")).toBeTruthy();
  });

  it("at 0 seconds covers the image with the refresh button, disables the choices and ticks once more", async () => {
    const session = new ScriptedSession({ decision: { kind: "choose-source" }, phone, expiresAt: START + 3_000 });
    const { renew } = show(session);
    await flush(2_500);
    expect(screen.queryByRole("button", { name: "刷新二维码" })).toBeNull();
    const beforeExpiry = session.tick.mock.calls.length;
    await flush(1_100);
    expect(screen.getByText("二维码已过期")).toBeTruthy();
    expect((screen.getByRole("button", { name: "使用此电脑的账号" }) as HTMLButtonElement).disabled).toBe(true);
    const atExpiry = beforeExpiry;
    expect(session.tick.mock.calls.length).toBe(atExpiry + 1);
    await flush(3_000);
    expect(session.tick.mock.calls.length).toBe(atExpiry + 1);
    fireEvent.click(screen.getByRole("button", { name: "刷新二维码" }));
    expect(renew).toHaveBeenCalledTimes(1);
  });

  it("toasts a tick error once per distinct text while valid and stays silent after expiry", async () => {
    const session = new ScriptedSession({ expiresAt: START + 5_000 });
    const a = new Error("无法连接扫码授权服务");
    const b = new Error("扫码请求未完成，请重试或刷新二维码");
    session.steps = [a, a, a, b, "waiting", a];
    const { notify } = show(session);
    await flush(2_600);
    expect(notify.mock.calls).toEqual([
      [a.message, "error"],
      [b.message, "error"],
      [a.message, "error"],
    ]);
    expect(screen.getByRole("alert").textContent).toBe(a.message);
    session.steps = ["waiting", "waiting", "waiting", "waiting", new Error("二维码已过期，请刷新")];
    await flush(3_000);
    expect(session.tick.mock.calls.length).toBe(11);
    expect(notify).toHaveBeenCalledTimes(3);
  });

  it("toasts a failed activation", async () => {
    const session = new ScriptedSession();
    session.activate.mockRejectedValueOnce("云服务任务中断");
    const { notify } = show(session);
    await flush();
    expect(notify).toHaveBeenCalledWith("云服务任务中断", "error");
    expect(screen.getByRole("alert").textContent).toBe("云服务任务中断");
  });

  it("polls only once the pause is raised, lowers it while hidden and once the code expires", async () => {
    const session = new ScriptedSession({ expiresAt: START + 10_000 });
    let release!: () => void;
    session.activate.mockImplementationOnce(() => new Promise<void>((r) => (release = r)));
    const { setShown } = show(session);
    await flush(2_000);
    expect(session.tick).not.toHaveBeenCalled();
    release();
    await flush();
    expect(session.tick).toHaveBeenCalledTimes(1);
    setShown(false);
    await flush(1_000);
    expect(session.pause).toHaveBeenCalledTimes(1);
    // Hidden, the session still moves on.
    expect(session.tick.mock.calls.length).toBeGreaterThan(1);
    setShown(true);
    await flush();
    expect(session.activate).toHaveBeenCalledTimes(2);
    await flush(8_000);
    expect(screen.getByText("二维码已过期")).toBeTruthy();
    expect(session.pause).toHaveBeenCalledTimes(2);
    expect(session.activate).toHaveBeenCalledTimes(2);
  });

  it("keeps a refused choice in the alert line across polls until the pairing moves on", async () => {
    const session = new ScriptedSession({ decision: { kind: "choose-source" }, phone });
    session.select.mockRejectedValueOnce("配对状态冲突，请重新扫码");
    const { notify } = show(session);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "使用此电脑的账号" }));
    await flush(2_000);
    expect(notify).toHaveBeenCalledWith("配对状态冲突，请重新扫码", "error");
    expect(screen.getByRole("alert").textContent).toBe("配对状态冲突，请重新扫码");
    session.steps = [
      () => {
        session.state = { ...session.state, revision: 2 };
        return "waiting";
      },
    ];
    await flush(600);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reads as confirmed only after the user's own click, not on the service's word", async () => {
    const session = new ScriptedSession({
      decision: { kind: "temporary", source: "desktop" },
      phone,
      confirmations: { desktop: true, phone: true },
    });
    show(session);
    await flush(1_000);
    const button = screen.getByRole("button", { name: "确认授权与连接" }) as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    expect(screen.getByRole("status").textContent).toBe("iPhone 已扫码 · 299 秒后失效");
  });
});
