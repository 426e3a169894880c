import { freshHost } from "./desktopHost";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { clockRunning, setClockShown } from "../src/host/clock";
import { PanelApp } from "../src/panel/PanelApp";
import { pulseRunning } from "../src/motion/pulse";
import type { FakeHostControl, FakeRecord, FakeSeed } from "./fakeHost";

const START = Date.UTC(2026, 0, 15, 8, 0, 0);

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

// Animation frames of the fake clock, a few of them.
const frames = () => flush(100);

async function mount(seed: FakeSeed = {}): Promise<FakeHostControl> {
  const host = freshHost(seed);
  render(<PanelApp />);
  await flush();
  return host;
}

function manyRecords(n: number, extra: (i: number) => Partial<FakeRecord> = () => ({})): Partial<FakeRecord>[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `r${String(i).padStart(3, "0")}`,
    text: `条目 ${i}`,
    capturedAt: START - i * 1000,
    ...extra(i),
  }));
}

const rows = () => [...document.querySelectorAll<HTMLElement>(".list .row")];
const rowIds = () => rows().map((r) => r.dataset.id);
const search = () => screen.getByRole("textbox", { name: "搜索剪贴板内容、应用或设备" }) as HTMLInputElement;
const toastText = () => document.querySelector(".toast .toast-message")?.textContent ?? null;
const list = () => screen.getByRole("region", { name: "剪贴板历史" });
const queries = (host: FakeHostControl) => host.callsOf("query_history").map((c) => c.args.query);

beforeEach(() => {
  vi.useFakeTimers({
    toFake: [
      "setTimeout",
      "clearTimeout",
      "setInterval",
      "clearInterval",
      "Date",
      "requestAnimationFrame",
      "cancelAnimationFrame",
    ],
  });
  vi.setSystemTime(START);
  setClockShown(true);
});

describe("first display", () => {
  it("subscribes, then reads the first page and the devices once, then loads status and groups", async () => {
    const host = freshHost({ records: manyRecords(3) });
    render(<PanelApp />);
    const early = host.calls.map((c) => c.command);
    expect(early[0]).toBe("get_panel_pinned");
    expect(early.filter((c) => c === "plugin:event|listen")).toHaveLength(9);
    for (const later of ["query_history", "list_devices", "get_runtime_status"]) expect(early).not.toContain(later);
    await flush();
    // One first page: a second one read after the subscriptions would throw the first away.
    expect(host.callsOf("query_history").map((c) => c.args)).toEqual([
      { query: { text: "", filter: "all", device: null, limit: 60 } },
    ]);
    expect(host.callsOf("list_devices")).toHaveLength(1);
    const events = host.callsOf("plugin:event|listen").map((c) => c.args.event);
    expect(new Set(events)).toEqual(
      new Set([
        "ocr_changed",
        "history_changed",
        "groups_changed",
        "settings_changed",
        "capture_status_changed",
        "panel_shown",
        "panel_hidden",
        "cloud_content_skipped",
        "panel_geometry_changed",
      ]),
    );
    const later = host.calls.slice(early.length).map((c) => c.command);
    expect(later).toEqual(
      expect.arrayContaining([
        "query_history",
        "list_devices",
        "get_runtime_status",
        "get_settings",
        "list_groups",
        "get_autostart",
      ]),
    );
    expect(rowIds()).toEqual(["r000", "r001", "r002"]);
    expect(screen.getByRole("button", { name: "记录中" })).toBeTruthy();
    expect(list().getAttribute("aria-busy")).toBe("false");
  });

  it("shows the platform class and the local device marker", async () => {
    await mount({
      records: [
        { id: "a", device: "这台电脑" },
        { id: "b", device: "My iPhone" },
      ],
    });
    expect(document.querySelector(".panel")?.classList.contains("platform-linux")).toBe(true);
    expect(screen.getByRole("img", { name: "本机设备 · Linux" })).toBeTruthy();
    expect(screen.getByRole("img", { name: "来源设备 · My iPhone" }).className).toBe("device-marker remote");
  });

  it("undoes every subscription when the panel goes away, also one that completes later", async () => {
    const host = freshHost();
    host.hold("plugin:event|listen");
    const view = render(<PanelApp />);
    await flush();
    view.unmount();
    host.held("plugin:event|listen")[0].release();
    await flush();
    for (const event of ["history_changed", "ocr_changed", "panel_shown"]) expect(host.listening(event)).toBe(0);
  });
});

describe("history query", () => {
  it("opens on the first page even when a refresh overtook it, then shows the newer one", async () => {
    const host = freshHost({ records: manyRecords(3) });
    host.hold("query_history", 2);
    render(<PanelApp />);
    await flush();
    host.emit("history_changed");
    await flush();
    const [first, newer] = host.held("query_history");
    first.release();
    await flush();
    expect(rowIds()).toEqual(["r000", "r001", "r002"]);
    expect(list().getAttribute("aria-busy")).toBe("true");
    newer.release();
    await flush();
    expect(rowIds()).toEqual(["r000", "r001", "r002"]);
    expect(list().getAttribute("aria-busy")).toBe("false");
  });

  it("draws first only the rows the panel shows, and the rest of the page a few frames later", async () => {
    await mount({ records: manyRecords(60) });
    expect(rows()).toHaveLength(12);
    expect(rowIds()[0]).toBe("r000");
    await frames();
    expect(rows()).toHaveLength(60);
    expect(new Set(rowIds()).size).toBe(60);
  });

  it("sends one query 120 ms after the last keystroke and one at once when cleared", async () => {
    const host = await mount({ records: manyRecords(5) });
    host.clearCalls();
    for (const text of ["a", "ab", "abc", "abcd", "abcde"]) {
      fireEvent.change(search(), { target: { value: text } });
      await flush(50);
    }
    expect(queries(host)).toEqual([]);
    await flush(69);
    expect(queries(host)).toEqual([]);
    await flush(1);
    expect(queries(host)).toEqual([{ text: "abcde", filter: "all", device: null, limit: 60 }]);
    fireEvent.change(search(), { target: { value: "" } });
    expect(queries(host)).toHaveLength(2);
    expect(queries(host)[1].text).toBe("");
  });

  it("sends the search text untrimmed", async () => {
    const host = await mount();
    fireEvent.change(search(), { target: { value: " 条目 " } });
    await flush(120);
    expect(queries(host).at(-1).text).toBe(" 条目 ");
  });

  it("drops an older answer and stays loading until the newer one arrives", async () => {
    const host = await mount({ records: manyRecords(3) });
    host.hold("query_history", 2);
    fireEvent.change(search(), { target: { value: "条目 1" } });
    await flush(120);
    fireEvent.change(search(), { target: { value: "条目 2" } });
    await flush(120);
    const [older, newer] = host.held("query_history");
    expect(older.args.query.text).toBe("条目 1");
    older.release({ items: [], nextCursor: null, total: 0 });
    await flush();
    expect(rowIds()).toEqual(["r000", "r001", "r002"]);
    expect(list().getAttribute("aria-busy")).toBe("true");
    newer.release();
    await flush();
    expect(rowIds()).toEqual(["r002"]);
    expect(list().getAttribute("aria-busy")).toBe("false");
  });

  it("keeps the selection when the record stays and falls back to the first otherwise", async () => {
    const host = await mount({ records: manyRecords(3) });
    fireEvent.focus(document.getElementById("item-r001")!);
    expect(rows()[1].classList.contains("selected")).toBe(true);
    host.emit("history_changed");
    await flush();
    expect(rows()[1].classList.contains("selected")).toBe(true);
    host.model.deleted.set("r001", Date.now());
    host.emit("history_changed");
    await flush();
    expect(rowIds()).toEqual(["r000", "r002"]);
    expect(rows()[0].classList.contains("selected")).toBe(true);
  });

  it("does not duplicate rows on load more, and a first-page query does not cancel it", async () => {
    const host = await mount({ records: manyRecords(130) });
    await frames();
    expect(rows()).toHaveLength(60);
    const page = host.model.records.slice(59, 120);
    host.answer("query_history", { items: page, nextCursor: [page[60].capturedAt, page[60].id], total: 130 });
    fireEvent.click(screen.getByRole("button", { name: "加载更早记录" }));
    await flush();
    expect(rows()).toHaveLength(120);
    expect(new Set(rowIds()).size).toBe(120);
    expect(queries(host).at(-1).before).toEqual([START - 59_000, "r059"]);

    host.hold("query_history");
    fireEvent.click(screen.getByRole("button", { name: "加载更早记录" }));
    await flush();
    expect(screen.getByRole("button", { name: "正在读取…" })).toBeTruthy();
    host.emit("history_changed");
    await flush();
    expect(rows()).toHaveLength(60);
    expect(host.held("query_history")).toHaveLength(1);
    host.held("query_history")[0].release();
    await flush();
    expect(rows()).toHaveLength(60);
    expect(screen.getByRole("button", { name: "加载更早记录" })).toBeTruthy();
  });

  it("toasts a failed load more", async () => {
    const host = await mount({ records: manyRecords(70) });
    await frames();
    host.fail("query_history", "查询失败，请重试");
    fireEvent.click(screen.getByRole("button", { name: "加载更早记录" }));
    await flush();
    expect(toastText()).toBe("查询失败，请重试");
    expect(rows()).toHaveLength(60);
  });
});

describe("list error", () => {
  it("shows the failed query and clears with the next answer", async () => {
    const host = freshHost({ records: manyRecords(2) });
    host.fail("query_history", "查询失败，请重试");
    render(<PanelApp />);
    await flush();
    const alert = screen.getByRole("alert");
    expect(within(alert).getByText("暂时无法读取历史")).toBeTruthy();
    expect(within(alert).getByText("查询失败，请重试")).toBeTruthy();
    fireEvent.click(within(alert).getByRole("button", { name: "重试" }));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(rowIds()).toEqual(["r000", "r001"]);
  });

  it('reruns the failed status load too, so the footer leaves "连接中…"', async () => {
    const host = freshHost({ records: manyRecords(2) });
    host.fail("get_runtime_status", "状态锁不可用");
    render(<PanelApp />);
    await flush();
    expect(within(screen.getByRole("alert")).getByText("状态锁不可用")).toBeTruthy();
    expect(screen.getByRole("button", { name: "连接中…" }).hasAttribute("disabled")).toBe(true);
    host.clearCalls();
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await flush();
    expect(host.calls.map((c) => c.command)).toEqual(
      expect.arrayContaining(["query_history", "get_runtime_status", "get_settings"]),
    );
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "记录中" })).toBeTruthy();
  });

  it("shows a failed subscription as the list error", async () => {
    const host = freshHost();
    host.fail("plugin:event|listen", "无法订阅事件");
    render(<PanelApp />);
    await flush();
    expect(within(screen.getByRole("alert")).getByText("无法订阅事件")).toBeTruthy();
  });

  it("shows the capture's last error above the list", async () => {
    await mount({ status: { lastError: "剪贴板读取失败" } });
    expect(screen.getByText("剪贴板读取失败").className).toBe("warning");
  });
});

describe("toast", () => {
  it("stays 2,400 ms after the last toast", async () => {
    const host = await mount();
    host.emit("cloud_content_skipped", { reason: "automatic-limit-5MiB" });
    await flush(2_000);
    fireEvent.click(screen.getByRole("button", { name: "保持显示" }));
    await flush();
    expect(toastText()).toBe("已保持显示");
    await flush(2_399);
    expect(toastText()).toBe("已保持显示");
    await flush(1);
    expect(document.querySelector(".toast")).toBeNull();
  });

  it("toasts pinning and unpinning", async () => {
    const host = await mount();
    fireEvent.click(screen.getByRole("button", { name: "保持显示" }));
    await flush();
    expect(toastText()).toBe("已保持显示");
    expect(document.querySelector(".panel")?.classList.contains("is-pinned")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "保持显示" }));
    await flush();
    expect(toastText()).toBe("已恢复自动收起");
    expect(host.callsOf("set_panel_pinned").map((c) => c.args)).toEqual([{ enabled: true }, { enabled: false }]);
  });
});

describe("actions", () => {
  it("pastes a clicked row and shows the answer", async () => {
    const host = await mount({ records: manyRecords(2) });
    fireEvent.click(rows()[1]);
    await flush();
    expect(host.callsOf("activate_item").map((c) => c.args)).toEqual([{ id: "r001", action: "paste", draft: null }]);
    expect(toastText()).toBe("已发送粘贴请求");
  });

  it("ignores a row click while the history is loading", async () => {
    const host = await mount({ records: manyRecords(2) });
    host.hold("query_history");
    host.emit("history_changed");
    await flush();
    fireEvent.click(rows()[0]);
    await flush();
    expect(host.callsOf("activate_item")).toEqual([]);
  });

  it("smart-copies a code with Control held", async () => {
    const host = await mount({ records: [{ id: "otp", text: "您的验证码是 482913，5 分钟内有效。" }] });
    fireEvent.click(rows()[0], { ctrlKey: true });
    await flush();
    expect(host.callsOf("activate_item").map((c) => c.args)).toEqual([
      { id: "otp", action: "copy_text", draft: "482913" },
    ]);
    expect(toastText()).toBe("已智能提取并复制");
  });

  it("smart copy reads the whole record, not the page's head of it", async () => {
    const long = "长".repeat(300);
    const host = await mount({ records: [{ id: "long", text: long }] });
    fireEvent.click(rows()[0], { ctrlKey: true });
    await flush();
    expect(host.calls.map((c) => c.command).filter((c) => c === "get_item" || c === "activate_item")).toEqual([
      "get_item",
      "activate_item",
    ]);
    expect(host.callsOf("activate_item")[0].args).toEqual({ id: "long", action: "copy_text", draft: long });
    expect(toastText()).toBe("已复制文字");
  });

  it.each([
    ["a text of spaces", { id: "blank", text: "   " }],
    [
      "an image with no recognised text",
      { id: "img", kind: "image", text: "", image: { width: 10, height: 10, byteLength: 70 } },
    ],
  ])("smart copy of %s leaves the clipboard alone", async (_, record) => {
    const host = await mount({ records: [record] });
    fireEvent.click(rows()[0], { ctrlKey: true });
    await flush();
    expect(host.callsOf("activate_item")).toEqual([]);
    expect(toastText()).toBe("未识别到可复制的文字，系统剪贴板未更改");
  });

  it("runs one action at a time", async () => {
    const host = await mount({ records: manyRecords(2) });
    host.hold("activate_item");
    fireEvent.click(rows()[0]);
    fireEvent.click(rows()[1]);
    await flush();
    expect(host.callsOf("activate_item")).toHaveLength(1);
    expect(rows()[0].querySelector<HTMLButtonElement>(".star")!.disabled).toBe(true);
    host.held("activate_item")[0].release();
    await flush();
    expect(rows()[0].querySelector<HTMLButtonElement>(".star")!.disabled).toBe(false);
  });

  it("deletes with a 10-second undo offer that is withdrawn at 10 s", async () => {
    const host = await mount({ records: manyRecords(3) });
    fireEvent.keyDown(rows()[0], { key: "Delete" });
    await frames();
    fireEvent.click(document.getElementById("delete-r000")!);
    await flush();
    expect(rowIds()).toEqual(["r001", "r002"]);
    expect(toastText()).toBe("已删除，可在 10 秒内撤销");
    const undoButton = screen.getByRole("button", { name: "撤销上次删除" }) as HTMLButtonElement;
    expect(undoButton.disabled).toBe(false);
    await flush(9_900);
    expect(undoButton.disabled).toBe(false);
    expect(toastText()).toBe("可撤销上次删除");
    await flush(100);
    expect(undoButton.disabled).toBe(true);
    expect(document.querySelector(".toast")).toBeNull();
    fireEvent.click(undoButton);
    await flush();
    expect(host.callsOf("undo_delete")).toEqual([]);
  });

  it("undoes a deletion from the toast before the offer ends", async () => {
    const host = await mount({ records: manyRecords(2) });
    fireEvent.keyDown(rows()[0], { key: "Delete" });
    await frames();
    fireEvent.click(document.getElementById("delete-r000")!);
    await flush(9_900);
    fireEvent.click(within(document.querySelector<HTMLElement>(".toast")!).getByRole("button", { name: "撤销" }));
    await flush();
    expect(host.callsOf("undo_delete").map((c) => c.args)).toEqual([{ id: "r000" }]);
    expect(toastText()).toBe("已恢复记录");
    expect(rowIds()).toEqual(["r000", "r001"]);
  });

  it("keeps the offer when the back end refuses the undo", async () => {
    const host = await mount({ records: manyRecords(2) });
    fireEvent.keyDown(rows()[0], { key: "Delete" });
    await frames();
    fireEvent.click(document.getElementById("delete-r000")!);
    await flush();
    host.fail("undo_delete", "撤销期限已过或记录已变化");
    fireEvent.click(screen.getByRole("button", { name: "撤销上次删除" }));
    await flush();
    expect(toastText()).toBe("撤销期限已过或记录已变化");
    expect((screen.getByRole("button", { name: "撤销上次删除" }) as HTMLButtonElement).disabled).toBe(false);
  });

  async function openClear() {
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    await flush();
    fireEvent.click(screen.getByRole("menuitem", { name: "清理普通历史" }));
    await flush();
    return screen.getByRole("dialog", { name: "清理普通历史" });
  }

  it("clears once on a double click, with an offer until expiresAt", async () => {
    const host = await mount({ records: manyRecords(3, (i) => ({ favorite: i === 0 })) });
    const dialog = await openClear();
    expect(dialog.classList.contains("compact-confirm")).toBe(true);
    const confirm = within(dialog).getByRole("button", { name: "确认清理" });
    fireEvent.click(confirm);
    fireEvent.click(confirm);
    await flush();
    expect(host.callsOf("clear_history")).toHaveLength(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toastText()).toBe("已清理 2 条记录，10 秒内可撤销");
    expect(rowIds()).toEqual(["r000"]);
  });

  it("leaves only the clearing's offer after a delete then a clear", async () => {
    const host = await mount({ records: manyRecords(3) });
    fireEvent.keyDown(rows()[0], { key: "Delete" });
    await frames();
    fireEvent.click(document.getElementById("delete-r000")!);
    await flush();
    await openClear();
    fireEvent.click(screen.getByRole("button", { name: "确认清理" }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "撤销上次删除" }));
    await flush();
    expect(host.callsOf("undo_delete")).toEqual([]);
    expect(host.callsOf("undo_clear_history").map((c) => c.args)).toEqual([{ token: "token-1" }]);
    expect(rowIds()).toEqual(["r001", "r002"]);
  });

  it("says so when there is nothing to clear and offers no undo", async () => {
    await mount({ records: manyRecords(2, () => ({ favorite: true })) });
    await openClear();
    fireEvent.click(screen.getByRole("button", { name: "确认清理" }));
    await flush();
    expect(toastText()).toBe("没有需要清理的普通记录");
    expect((screen.getByRole("button", { name: "撤销上次删除" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("keeps the dialog open when clearing fails", async () => {
    const host = await mount({ records: manyRecords(2) });
    host.fail("clear_history", "清理失败，请重试");
    await openClear();
    fireEvent.click(screen.getByRole("button", { name: "确认清理" }));
    await flush();
    expect(toastText()).toBe("清理失败，请重试");
    // The toast sits inside the open dialog so that it shows above it.
    expect(screen.getByRole("dialog", { name: "清理普通历史" }).querySelector(".toast")).not.toBeNull();
  });

  it("pauses by sending the whole settings record with paused inverted", async () => {
    const host = await mount({ settings: { excludedApps: ["org.sample.notes"], retentionDays: 90 } });
    fireEvent.click(screen.getByRole("button", { name: "记录中" }));
    await flush();
    expect(host.callsOf("update_settings").map((c) => c.args)).toEqual([
      {
        settings: {
          autoReceiveClipboard: false,
          paused: true,
          excludedApps: ["org.sample.notes"],
          shortcut: "Super+Shift+V",
          retentionDays: 90,
        },
      },
    ]);
    expect(screen.getByRole("button", { name: "已暂停" }).className).toBe("status paused");
  });

  it("starts a window drag only when unpinned and on a first click", async () => {
    const host = await mount({ pinned: false });
    const strip = screen.getByLabelText("拖动面板");
    fireEvent.mouseDown(strip, { button: 0, detail: 2 });
    fireEvent.mouseDown(strip, { button: 2, detail: 1 });
    expect(host.callsOf("plugin:window|start_dragging")).toEqual([]);
    fireEvent.mouseDown(strip, { button: 0, detail: 1 });
    expect(host.callsOf("plugin:window|start_dragging")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "保持显示" }));
    await flush();
    fireEvent.mouseDown(screen.getByTitle("按住拖动面板"), { button: 0, detail: 1 });
    expect(host.callsOf("plugin:window|start_dragging")).toHaveLength(1);
  });

  it("toasts the minimise failure with its prefix", async () => {
    const host = await mount();
    host.fail("hide_panel", "无法隐藏窗口");
    fireEvent.click(screen.getByRole("button", { name: "收起到菜单栏" }));
    await flush();
    expect(toastText()).toBe("无法最小化：无法隐藏窗口");
  });
});

describe("favourites", () => {
  it('removes a row unstarred in "saved"', async () => {
    const host = await mount({ records: manyRecords(2, () => ({ favorite: true })) });
    fireEvent.click(screen.getByRole("button", { name: "收藏" }));
    await flush();
    expect(queries(host).at(-1).filter).toBe("saved");
    host.clearCalls();
    fireEvent.click(within(rows()[0]).getByRole("button", { name: "取消收藏" }));
    await flush();
    expect(host.callsOf("set_favorite")[0].args).toEqual({ id: "r000", value: false });
    expect(toastText()).toBe("已取消收藏");
    expect(rowIds()).toEqual(["r001"]);
    expect(host.callsOf("activate_item")).toEqual([]);
  });

  it("keeps the star when the change fails", async () => {
    const host = await mount({ records: manyRecords(1) });
    host.fail("set_favorite", "收藏未保存，请重试");
    const star = within(rows()[0]).getByRole("button", { name: "收藏" });
    fireEvent.click(star);
    await flush();
    expect(toastText()).toBe("收藏未保存，请重试");
    expect(star.getAttribute("aria-pressed")).toBe("false");
  });
});

describe("keyboard in the panel", () => {
  it("moves the selection from the search field and keeps the focus there", async () => {
    await mount({ records: manyRecords(3) });
    act(() => search().focus());
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    await flush();
    expect(rows()[1].classList.contains("selected")).toBe(true);
    expect(document.activeElement).toBe(search());
    fireEvent.keyDown(search(), { key: "ArrowUp" });
    fireEvent.keyDown(search(), { key: "ArrowUp" });
    await flush();
    expect(rows()[2].classList.contains("selected")).toBe(true);
  });

  it("leaves Home and End to the search field's caret", async () => {
    await mount({ records: manyRecords(3) });
    expect(fireEvent.keyDown(search(), { key: "End" })).toBe(true);
    expect(fireEvent.keyDown(search(), { key: "ArrowDown" })).toBe(false);
  });

  it("loads more at the end and selects and focuses the first new record", async () => {
    await mount({ records: manyRecords(65) });
    await frames();
    const last = document.getElementById("item-r059")!;
    act(() => last.focus());
    fireEvent.keyDown(last, { key: "ArrowDown" });
    await frames();
    expect(rows()).toHaveLength(65);
    expect(document.getElementById("item-r060")!.classList.contains("selected")).toBe(true);
    expect(document.activeElement?.id).toBe("item-r060");
  });

  it("pastes the first match with Enter in the search field", async () => {
    const host = await mount({ records: manyRecords(3) });
    fireEvent.change(search(), { target: { value: "条目 2" } });
    await flush(120);
    fireEvent.keyDown(search(), { key: "Enter" });
    await flush();
    expect(host.callsOf("activate_item").map((c) => c.args.id)).toEqual(["r002"]);
  });

  it("opens the detail view with Space from an empty field and closes it with Escape", async () => {
    const host = await mount({ records: manyRecords(2) });
    act(() => search().focus());
    expect(fireEvent.keyDown(search(), { key: " " })).toBe(false);
    await flush();
    expect(host.callsOf("get_item").map((c) => c.args)).toEqual([{ id: "r000" }]);
    const dialog = screen.getByRole("dialog", { name: "内容详情" });
    fireEvent.keyDown(dialog, { key: "Escape" });
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(search());
  });

  it("lets Space type in a field that holds text", async () => {
    const host = await mount({ records: manyRecords(2) });
    fireEvent.change(search(), { target: { value: "a" } });
    expect(fireEvent.keyDown(search(), { key: " " })).toBe(true);
    await flush(120);
    expect(host.callsOf("get_item")).toEqual([]);
  });

  it("hides a revealed row with Escape, then hides the panel", async () => {
    const host = await mount({ records: manyRecords(2) });
    const row = rows()[0];
    act(() => row.focus());
    fireEvent.keyDown(row, { key: "Delete" });
    await frames();
    expect(document.activeElement?.id).toBe("delete-r000");
    expect(document.querySelector(".swipe-wrap")!.classList.contains("revealed")).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await flush();
    expect(document.querySelector(".swipe-wrap.revealed")).toBeNull();
    expect(document.activeElement).toBe(rows()[0]);
    fireEvent.keyDown(rows()[0], { key: "Escape" });
    await flush();
    expect(host.callsOf("hide_panel")).toHaveLength(1);
  });

  it("closes the settings menu with Escape and focuses its button", async () => {
    const host = await mount();
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    await flush();
    const menu = screen.getByRole("menu", { name: "设置菜单" });
    expect(document.activeElement).toBe(within(menu).getAllByRole("menuitem")[0]);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect(document.activeElement?.textContent?.trim()).toBe("清理普通历史");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await flush();
    expect(screen.queryByRole("menu", { name: "设置菜单" })).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "设置" }));
    expect(host.callsOf("hide_panel")).toEqual([]);
    expect(within(screen.getByRole("contentinfo")).queryByText(/当前版本/)).toBeNull();
  });

  it("focuses and selects the search text with Control+F", async () => {
    await mount({ records: manyRecords(2) });
    fireEvent.change(search(), { target: { value: "abc" } });
    act(() => rows()[0].focus());
    fireEvent.keyDown(rows()[0], { key: "f", ctrlKey: true });
    expect(document.activeElement).toBe(search());
    expect([search().selectionStart, search().selectionEnd]).toEqual([0, 3]);
  });
});

describe("device filter", () => {
  const seed = {
    records: [
      { id: "a", device: "这台电脑" },
      { id: "b", device: "Pixel 8" },
      { id: "c", device: "Pixel 8" },
    ],
  };

  it("works by keyboard and queries the chosen device", async () => {
    const host = await mount(seed);
    const trigger = screen.getByRole("button", { name: "来源设备筛选" });
    fireEvent.keyDown(trigger, { key: "ArrowDown" });
    await flush();
    const menu = screen.getByRole("menu", { name: "来源设备" });
    const options = within(menu).getAllByRole("menuitemradio");
    expect(options.map((o) => o.textContent!.trim())).toEqual(["全部设备3", "这台电脑本机1", "Pixel 82"]);
    expect(document.activeElement).toBe(options[0]);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect(document.activeElement).toBe(options[2]);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement).toBe(options[0]);
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    fireEvent.click(document.activeElement!);
    await flush();
    expect(queries(host).at(-1)).toEqual({ text: "", filter: "all", device: "Pixel 8", limit: 60 });
    expect(menu.hidden).toBe(true);
    expect(document.activeElement).toBe(trigger);
    expect(trigger.textContent).toContain("Pixel 8");
    expect(host.callsOf("list_devices")).toHaveLength(1);
  });

  it("closes on Escape without reaching the panel, and on an outside press", async () => {
    const host = await mount(seed);
    const trigger = screen.getByRole("button", { name: "来源设备筛选" });
    fireEvent.click(trigger);
    await flush();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await flush();
    expect(document.querySelector<HTMLElement>(".device-filter-menu")!.hidden).toBe(true);
    expect(document.activeElement).toBe(trigger);
    expect(host.callsOf("hide_panel")).toEqual([]);
    fireEvent.click(trigger);
    await flush();
    fireEvent.pointerDown(search());
    await flush();
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
  });
});

describe("events", () => {
  it("patches the recognised title at once and re-queries a search after 200 ms", async () => {
    const host = await mount({
      records: [{ id: "img", kind: "image", text: "", image: { width: 40, height: 30, byteLength: 900 } }],
    });
    expect(rows()[0].querySelector(".title")!.textContent).toBe("空行文本");
    expect(rows()[0].querySelector(".meta")!.textContent).toMatch(/^图片 · 40 × 30 · Editor · 这台电脑 · /);
    host.emit("ocr_changed", { id: "img", title: "发票 2026", recognizedAt: START });
    await flush();
    expect(rows()[0].querySelector(".title")!.textContent).toBe("发票 2026");
    fireEvent.change(search(), { target: { value: "发票" } });
    await flush(120);
    host.clearCalls();
    host.emit("ocr_changed", { id: "img", title: "发票 2026", recognizedAt: START });
    await flush(199);
    expect(queries(host)).toEqual([]);
    await flush(1);
    expect(queries(host)).toEqual([]);
    // The refresh is a search, so it waits its 120 ms like typing does.
    await flush(120);
    expect(queries(host)).toHaveLength(1);
  });

  it('switches back to "all" when the filtered group is gone', async () => {
    const group = { id: "group-1", name: "工作", createdAt: START };
    const host = await mount({ records: manyRecords(2), groups: [group], members: { "group-1": ["r000"] } });
    fireEvent.click(screen.getByRole("button", { name: "工作" }));
    await flush();
    expect(rowIds()).toEqual(["r000"]);
    host.model.groups = [];
    host.emit("groups_changed");
    await flush();
    expect(screen.getByRole("button", { name: "全部" }).getAttribute("aria-pressed")).toBe("true");
    expect(queries(host).at(-1).filter).toBe("all");
  });

  it("pauses the clock while hidden and refreshes when shown", async () => {
    const host = await mount({ records: manyRecords(1) });
    expect(clockRunning()).toBe(true);
    host.emit("panel_hidden");
    await flush();
    expect(clockRunning()).toBe(false);
    host.clearCalls();
    host.emit("panel_shown");
    await frames();
    expect(clockRunning()).toBe(true);
    expect(host.calls.map((c) => c.command)).toEqual(
      expect.arrayContaining(["query_history", "list_devices", "get_runtime_status", "list_groups"]),
    );
  });

  it.each([
    ["a local record is listed", [{ device: "这台电脑" }, { device: "My iPhone" }], true],
    ["only other devices' records are listed", [{ device: "My iPhone" }], false],
    ["nothing is listed", [], false],
  ])("runs the device pulse while shown only for a local record: %s", async (_name, records, pulses) => {
    const host = await mount({ records: records.map((r, i) => ({ id: `r${i}`, ...r })) });
    host.emit("panel_shown");
    await frames();
    expect(pulseRunning()).toBe(pulses);
    host.emit("panel_hidden");
    await flush();
    expect(pulseRunning()).toBe(false);
  });

  it("keeps relative times current on the shared clock", async () => {
    await mount({ records: [{ id: "a", capturedAt: START - 59_000 }] });
    const time = rows()[0].querySelector("time")!;
    expect(time.textContent).toBe("刚刚");
    expect(time.getAttribute("datetime")).toBe(new Date(START - 59_000).toISOString());
    await flush(1_000);
    expect(time.textContent).toBe("1 分钟前");
  });
});

describe("record content", () => {
  it("is rendered as text, never as markup, and an odd kind draws the default icon", async () => {
    await mount({
      records: [
        { id: "x", text: '<img src=x onerror="window.pwned=1">\nsecond', kind: "__proto__", source: "<b>App</b>" },
      ],
    });
    expect(document.querySelector(".list img, .list b")).toBeNull();
    expect(rows()[0].querySelector(".title")!.textContent).toBe('<img src=x onerror="window.pwned=1">');
    expect(rows()[0].getAttribute("aria-label")).toBe('<b>App</b>，<img src=x onerror="window.pwned=1">\nsecond');
    const fileText = document.createElement("div");
    fileText.innerHTML = rows()[0].querySelector(".type svg")!.innerHTML;
    expect(fileText.querySelectorAll("path").length).toBeGreaterThan(0);
  });
});
