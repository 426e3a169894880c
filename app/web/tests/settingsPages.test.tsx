import { freshHost } from "./desktopHost";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setClockShown } from "../src/host/clock";
import { PanelApp } from "../src/panel/PanelApp";
import type { FakeHostControl, FakeRecord, FakeSeed } from "./fakeHost";

const START = Date.UTC(2026, 0, 15, 8, 0, 0);

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mount(seed: FakeSeed = {}): Promise<FakeHostControl> {
  const host = freshHost(seed);
  render(<PanelApp />);
  await flush();
  return host;
}

function manyRecords(n: number): Partial<FakeRecord>[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `r${String(i).padStart(3, "0")}`,
    text: `条目 ${i}\n第二行`,
    capturedAt: START - i * 1000,
  }));
}

const search = () => screen.getByRole("textbox", { name: "搜索剪贴板内容、应用或设备" }) as HTMLInputElement;
const toastText = () => document.querySelector(".toast .toast-message")?.textContent ?? null;
const dialog = () => screen.getByRole("dialog");
const field = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const saveButton = () => screen.getByRole("button", { name: /保存设置|正在保存…/ }) as HTMLButtonElement;
const alerts = () =>
  within(dialog())
    .queryAllByRole("alert")
    .map((a) => a.textContent)
    .filter(Boolean);

async function openSettings() {
  fireEvent.click(screen.getByRole("button", { name: "设置" }));
  await flush();
  fireEvent.click(screen.getByRole("menuitem", { name: "设置" }));
  await flush();
}

function change(id: string, value: string) {
  fireEvent.change(field(id), { target: { value } });
}

async function openCreate() {
  fireEvent.click(screen.getByRole("button", { name: "创建分组" }));
  await flush();
}

async function submitName(name: string) {
  change("groupName", name);
  fireEvent.click(within(dialog()).getByRole("button", { name: "创建分组" }));
  await flush();
}

async function openManager() {
  await openSettings();
  fireEvent.click(screen.getByRole("button", { name: /管理分组/ }));
  await flush();
}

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

describe("the settings page", () => {
  it("sends the whole current record with the three fields replaced, a pause from the tray kept", async () => {
    const host = await mount({ settings: { autoReceiveClipboard: true, excludedApps: ["firefox"] } });
    await openSettings();
    expect(screen.getByRole("dialog", { name: "设置" })).toBeTruthy();
    expect(field<HTMLTextAreaElement>("excluded").value).toBe("firefox");
    host.model.settings = { ...host.model.settings, paused: true };
    host.emit("settings_changed");
    await flush();
    change("shortcut", "Super+Alt+V");
    change("retention", "90");
    change("excluded", "Org.Sample.Notes, org.sample.notes，org.sample.Reader\n\n");
    fireEvent.click(saveButton());
    await flush();
    expect(host.callsOf("update_settings").map((c) => c.args)).toEqual([
      {
        settings: {
          autoReceiveClipboard: true,
          paused: true,
          excludedApps: ["org.sample.notes", "org.sample.reader"],
          shortcut: "Super+Alt+V",
          retentionDays: 90,
        },
      },
    ]);
  });

  it("lists the shortcuts with their Linux labels and the legend", async () => {
    await mount({ settings: { shortcut: "Super+Shift+Space" }, status: { shortcut: "Super+Shift+Space" } });
    await openSettings();
    const options = [...field<HTMLSelectElement>("shortcut").options].map((o) => [o.value, o.textContent]);
    expect(options).toEqual([
      ["Super+Shift+V", "Super+Shift+V"],
      ["Super+Alt+V", "Super+Alt+V"],
      ["Alt+Shift+V", "Alt+Shift+V"],
      ["Super+Shift+Space", "Super+Shift+空格"],
    ]);
    expect(screen.getByText("当前生效：Super+Shift+空格。组合被占用时保留原快捷键。")).toBeTruthy();
    expect(screen.getByText("Super · Alt · Shift · Ctrl")).toBeTruthy();
    expect(screen.getByText("SQLCipher 4 · Secret Service")).toBeTruthy();
    expect(field<HTMLTextAreaElement>("excluded").placeholder).toBe(
      "例如 google-chrome\n每行一个应用标识（窗口类名），可从详情查看",
    );
    expect([...field<HTMLSelectElement>("retention").options].map((o) => o.textContent)).toEqual([
      "7 天",
      "30 天",
      "90 天",
      "365 天",
    ]);
  });

  it.each([
    ["shortcut", "Super+Alt+V", "全局快捷键已更改，点击保存设置生效"],
    ["retention", "7", "普通历史保留已更改，点击保存设置生效"],
  ])("notifies a change of %s", async (id, value, message) => {
    await mount();
    await openSettings();
    change(id, value);
    await flush();
    expect(toastText()).toBe(message);
  });

  it("notifies a changed excluded list when the field is left, and only then", async () => {
    await mount({ settings: { excludedApps: ["firefox"] } });
    await openSettings();
    fireEvent.blur(field("excluded"));
    await flush();
    expect(toastText()).toBeNull();
    change("excluded", "firefox\nfiles");
    await flush();
    expect(toastText()).toBeNull();
    fireEvent.blur(field("excluded"));
    await flush();
    expect(toastText()).toBe("排除应用已更改，点击保存设置生效");
  });

  it("keeps saving disabled until the options have come", async () => {
    const host = freshHost();
    host.hold("get_shortcut_options");
    render(<PanelApp />);
    await flush();
    await openSettings();
    expect(saveButton().disabled).toBe(true);
    expect(field<HTMLSelectElement>("shortcut").disabled).toBe(true);
    host.held("get_shortcut_options")[0].release();
    await flush();
    expect(saveButton().disabled).toBe(false);
    expect(field<HTMLSelectElement>("shortcut").disabled).toBe(false);
  });

  it("lists a stored shortcut outside the options first and saves only once an allowed one is chosen", async () => {
    const host = await mount({ settings: { shortcut: "Ctrl+Alt+V" } });
    await openSettings();
    const select = field<HTMLSelectElement>("shortcut");
    expect([...select.options].map((o) => o.value)).toEqual([
      "Ctrl+Alt+V",
      "Super+Shift+V",
      "Super+Alt+V",
      "Alt+Shift+V",
      "Super+Shift+Space",
    ]);
    expect(select.value).toBe("Ctrl+Alt+V");
    expect(saveButton().disabled).toBe(true);
    fireEvent.submit(saveButton().closest("form")!);
    await flush();
    expect(host.callsOf("update_settings")).toEqual([]);
    change("shortcut", "Super+Alt+V");
    expect(saveButton().disabled).toBe(false);
  });

  it("says when the options could not be read and leaves saving disabled", async () => {
    const host = freshHost();
    host.fail("get_shortcut_options", "任务失败");
    render(<PanelApp />);
    await flush();
    await openSettings();
    expect(alerts()).toEqual(["快捷键选项加载失败，请关闭设置后重试。"]);
    expect(saveButton().disabled).toBe(true);
    expect(field<HTMLSelectElement>("shortcut").disabled).toBe(true);
  });

  it.each(["这个快捷键已被占用，原设置已保留，请选择其他组合", "设置未保存，原设置已保留"])(
    "shows the refusal %j and keeps the edits",
    async (sentence) => {
      const host = await mount();
      await openSettings();
      change("shortcut", "Super+Alt+V");
      change("excluded", "Files");
      host.fail("update_settings", sentence);
      fireEvent.click(saveButton());
      await flush();
      expect(alerts()).toEqual([sentence]);
      expect(field<HTMLSelectElement>("shortcut").value).toBe("Super+Alt+V");
      expect(field<HTMLTextAreaElement>("excluded").value).toBe("Files");
      expect(saveButton().disabled).toBe(false);
      expect(host.model.settings.shortcut).toBe("Super+Shift+V");
    },
  );

  it("shows the back end's own check of the values", async () => {
    const host = await mount();
    await openSettings();
    change("excluded", "a/b");
    fireEvent.click(saveButton());
    await flush();
    expect(alerts()).toEqual(["请输入有效的应用标识（窗口类名），例如 google-chrome"]);
    expect(host.model.settings.excludedApps).toEqual([]);
  });

  it("shows an unchanged save as toast and notice, a changed one as toast only", async () => {
    const host = await mount();
    await openSettings();
    fireEvent.click(saveButton());
    await flush();
    expect(toastText()).toBe("设置已保存");
    expect(document.querySelector(".settings-notice")?.textContent).toBe("设置已保存");
    // The status and settings were read again before the toast.
    expect(host.callsOf("get_settings").length).toBeGreaterThanOrEqual(2);

    change("retention", "365");
    fireEvent.click(saveButton());
    await flush();
    expect(host.model.settings.retentionDays).toBe(365);
    expect(toastText()).toBe("设置已保存");
    expect(document.querySelector(".settings-notice")).toBeNull();
    expect(field<HTMLSelectElement>("retention").value).toBe("365");
  });

  it("sends one update for a double submit", async () => {
    const host = await mount();
    await openSettings();
    host.hold("update_settings");
    const form = saveButton().closest("form")!;
    fireEvent.submit(form);
    fireEvent.submit(form);
    await flush();
    expect(host.callsOf("update_settings")).toHaveLength(1);
    expect(saveButton().textContent).toContain("正在保存…");
    host.held("update_settings")[0].release();
    await flush();
    expect(saveButton().textContent).toContain("保存设置");
  });
});

describe("start at login", () => {
  const autostartSwitch = () => screen.getByRole("switch", { name: "开机时启动" }) as HTMLButtonElement;

  it("toggles and says the state read back", async () => {
    const host = await mount({ autostart: false });
    await openSettings();
    expect(autostartSwitch().getAttribute("aria-checked")).toBe("false");
    fireEvent.click(autostartSwitch());
    await flush();
    expect(host.callsOf("set_autostart").map((c) => c.args)).toEqual([{ enabled: true }]);
    expect(toastText()).toBe("已开启开机启动");
    expect(autostartSwitch().getAttribute("aria-checked")).toBe("true");
    expect(autostartSwitch().classList.contains("enabled")).toBe(true);
    fireEvent.click(autostartSwitch());
    await flush();
    expect(host.callsOf("set_autostart").map((c) => c.args.enabled)).toEqual([true, false]);
    expect(toastText()).toBe("已关闭开机启动");
    expect(autostartSwitch().getAttribute("aria-checked")).toBe("false");
  });

  it("is disabled with a note while the state is unknown", async () => {
    const host = freshHost();
    host.fail("get_autostart", "无法读取开机启动状态");
    render(<PanelApp />);
    await flush();
    await openSettings();
    expect(autostartSwitch().disabled).toBe(true);
    expect(screen.getByText("开机启动状态暂不可用。")).toBeTruthy();
  });

  it("keeps the value and toasts the failure", async () => {
    const host = await mount({ autostart: false });
    await openSettings();
    host.fail("set_autostart", "请在系统的开机启动设置中允许 Quill Nest");
    fireEvent.click(autostartSwitch());
    await flush();
    expect(toastText()).toBe("请在系统的开机启动设置中允许 Quill Nest");
    expect(autostartSwitch().getAttribute("aria-checked")).toBe("false");
    expect(autostartSwitch().disabled).toBe(false);
  });

  it("is disabled while another action runs", async () => {
    const host = await mount({ autostart: true });
    await openSettings();
    host.hold("set_autostart");
    fireEvent.click(autostartSwitch());
    await flush();
    expect(autostartSwitch().disabled).toBe(true);
    fireEvent.click(autostartSwitch());
    expect(host.callsOf("set_autostart")).toHaveLength(1);
  });
});

describe("the create-group form", () => {
  it.each([
    ["一二三四五六七八九十壹贰", null],
    ["分组㌀㌀㌀㌀", "分组名称最多 12 个字"],
    ["全部", "这个名称已经存在，请换一个"],
    ["收藏", "这个名称已经存在，请换一个"],
    ["图片", "这个名称已经存在，请换一个"],
    ["链接", "这个名称已经存在，请换一个"],
    ["ＡＢＣ", "这个名称已经存在，请换一个"],
    ["   ", "请输入分组名称"],
  ])("checks %j", async (name, error) => {
    const host = await mount({ groups: [{ id: "group-abc", name: "abc", createdAt: 1 }] });
    await openCreate();
    expect(document.activeElement).toBe(field("groupName"));
    await submitName(name);
    if (error === null) {
      expect(host.callsOf("create_group").map((c) => c.args)).toEqual([{ name, itemIds: [] }]);
      expect(screen.queryByRole("dialog")).toBeNull();
      return;
    }
    expect(host.callsOf("create_group")).toEqual([]);
    expect(field("groupError").textContent).toBe(error);
    expect(field("groupName").getAttribute("aria-invalid")).toBe("true");
    expect(document.activeElement).toBe(field("groupName"));
    change("groupName", name + "x");
    expect(field("groupError").textContent).toBe("");
  });

  it("shows the back end's sentence as the name error", async () => {
    const host = await mount();
    await openCreate();
    await submitName("工作\u0007");
    expect(host.callsOf("create_group")).toHaveLength(1);
    expect(field("groupError").textContent).toBe("分组名称不能包含换行或控制字符");
    expect(screen.getByRole("dialog", { name: "创建分组" })).toBeTruthy();
  });

  it("selects the new group's tab, clears the search and the device filter", async () => {
    const host = await mount({
      records: [
        { id: "a", text: "第一条" },
        { id: "b", text: "", device: "Pixel 8" },
      ],
    });
    fireEvent.click(screen.getByRole("button", { name: "来源设备筛选" }));
    await flush();
    fireEvent.click(screen.getByRole("menuitemradio", { name: /Pixel 8/ }));
    await flush();
    fireEvent.change(search(), { target: { value: "x" } });
    await flush(200);
    await openCreate();
    const picker = document.querySelector(".group-picker")!;
    expect(within(picker as HTMLElement).getAllByRole("checkbox")).toHaveLength(2);
    expect(picker.textContent).toContain("空行文本");
    expect(picker.textContent).toContain("Editor · Pixel 8");
    fireEvent.click(within(picker as HTMLElement).getByRole("checkbox", { name: /第一条/ }));
    await submitName("工作");
    const group = host.model.groups[0];
    expect(host.callsOf("create_group").map((c) => c.args)).toEqual([{ name: "工作", itemIds: ["a"] }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toastText()).toBe("已创建「工作」分组");
    expect(search().value).toBe("");
    expect(screen.getByRole("button", { name: "工作" }).getAttribute("aria-pressed")).toBe("true");
    await flush(200);
    expect(host.callsOf("query_history").at(-1)!.args.query).toEqual({
      text: "",
      filter: group.id,
      device: null,
      limit: 60,
    });
    expect([...document.querySelectorAll(".list .row")].map((r) => (r as HTMLElement).dataset.id)).toEqual(["a"]);
  });

  it("pages the picker 100 at a time, lists no record twice and retries from the cursor", async () => {
    const host = await mount({ records: manyRecords(250) });
    host.clearCalls();
    await openCreate();
    const pickerQueries = () => host.callsOf("query_history").map((c) => c.args.query);
    const boxes = () => document.querySelectorAll(".group-picker input[type=checkbox]").length;
    expect(pickerQueries()).toEqual([{ text: "", filter: "all", device: null, limit: 100 }]);
    expect(boxes()).toBe(100);
    expect(document.querySelector(".group-picker")!.textContent).toContain("条目 0");
    expect(document.querySelector(".group-picker")!.textContent).not.toContain("第二行");

    // A second page that repeats a listed record (a record captured meanwhile moves the window).
    const first = host.model.records.slice(99, 199).map((r: FakeRecord) => ({ ...r }));
    host.answer("query_history", { items: first, nextCursor: [first[99].capturedAt, first[99].id], total: 250 });
    fireEvent.click(within(dialog()).getByRole("button", { name: "加载更早记录" }));
    await flush();
    expect(pickerQueries()[1].before).toEqual([START - 99_000, "r099"]);
    expect(boxes()).toBe(199);

    host.fail("query_history", "任务失败");
    fireEvent.click(within(dialog()).getByRole("button", { name: "加载更早记录" }));
    await flush();
    expect(screen.getByText(/暂时无法读取记录，可以重试或先创建空分组。/)).toBeTruthy();
    expect(within(dialog()).queryByRole("button", { name: "加载更早记录" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await flush();
    expect(pickerQueries()[3].before).toEqual([START - 198_000, "r198"]);
    expect(boxes()).toBe(250);
    expect(within(dialog()).queryByRole("button", { name: "加载更早记录" })).toBeNull();
  });

  it("retries a failed first page from the start and offers an empty group", async () => {
    const host = freshHost();
    render(<PanelApp />);
    await flush();
    host.fail("query_history", "任务失败");
    await openCreate();
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await flush();
    expect(host.callsOf("query_history").at(-1)!.args.query.before).toBeUndefined();
    expect(screen.getByText("还没有记录，可以先创建空分组。")).toBeTruthy();
  });

  it("sends one create for a double submit", async () => {
    const host = await mount();
    await openCreate();
    host.hold("create_group");
    change("groupName", "工作");
    const form = field("groupName").closest("form")!;
    fireEvent.submit(form);
    fireEvent.submit(form);
    await flush();
    expect(host.callsOf("create_group")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "正在创建…" })).toBeTruthy();
    host.held("create_group")[0].release();
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the group manager", () => {
  const groups = [
    { id: "group-1", name: "工作", createdAt: 1 },
    { id: "group-2", name: "灵感", createdAt: 2 },
  ];

  it("renames with the text as typed and shows the back end's sentence in its error line", async () => {
    const host = await mount({ groups });
    await openManager();
    expect(screen.getByRole("dialog", { name: "管理分组" })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "返回设置" }));
    const blocks = () => [...document.querySelectorAll<HTMLElement>(".managed-group")];
    fireEvent.click(within(blocks()[0]).getByRole("button", { name: "重命名" }));
    await flush();
    expect(field<HTMLInputElement>("renameGroup").value).toBe("工作");
    expect(document.activeElement).toBe(field("renameGroup"));
    change("renameGroup", " 一二三四五六七八九十ｱ");
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await flush();
    expect(host.callsOf("rename_group").map((c) => c.args)).toEqual([
      { id: "group-1", name: " 一二三四五六七八九十ｱ" },
    ]);
    expect(host.model.groups[0].name).toBe("一二三四五六七八九十ア");
    expect(document.getElementById("renameGroup")).toBeNull();
    expect(blocks()[0].textContent).toContain("一二三四五六七八九十ア");

    fireEvent.click(within(blocks()[1]).getByRole("button", { name: "重命名" }));
    change("renameGroup", "一二三四五六七八九十ア");
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await flush();
    expect(document.querySelector(".group-manager > .group-error")!.textContent).toBe("这个名称已经存在，请换一个");
    expect(field<HTMLInputElement>("renameGroup").value).toBe("一二三四五六七八九十ア");
  });

  it("deletes after confirmation and reloads the groups and the history", async () => {
    const host = await mount({ groups, records: [{ id: "a" }], members: { "group-1": ["a"] } });
    await openManager();
    host.clearCalls();
    fireEvent.click(
      within(document.querySelector<HTMLElement>(".managed-group")!).getByRole("button", { name: "删除" }),
    );
    expect(screen.getByText("删除「工作」分组？其中的记录不会被删除。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "确认删除分组" }));
    await flush();
    const commands = host.calls.map((c) => c.command);
    expect(host.callsOf("delete_group").map((c) => c.args)).toEqual([{ id: "group-1" }]);
    expect(commands.indexOf("list_groups")).toBeGreaterThan(commands.indexOf("delete_group"));
    expect(commands.lastIndexOf("query_history")).toBeGreaterThan(commands.indexOf("list_groups"));
    expect(document.querySelectorAll(".managed-group")).toHaveLength(1);
    expect(screen.queryByText(/删除「工作」分组/)).toBeNull();
    expect(screen.queryByRole("button", { name: "工作" })).toBeNull();
  });

  it("shows a failed deletion and keeps the confirmation", async () => {
    const host = await mount({ groups });
    await openManager();
    fireEvent.click(
      within(document.querySelector<HTMLElement>(".managed-group")!).getByRole("button", { name: "删除" }),
    );
    host.fail("delete_group", "分组已不存在");
    fireEvent.click(screen.getByRole("button", { name: "确认删除分组" }));
    await flush();
    expect(document.querySelector(".group-manager > .group-error")!.textContent).toBe("分组已不存在");
    expect(screen.getByRole("button", { name: "确认删除分组" })).toBeTruthy();
  });

  it("says how to create a group when there is none", async () => {
    await mount();
    await openManager();
    expect(screen.getByText("还没有分组，关闭后点击筛选栏「＋」创建。")).toBeTruthy();
  });
});

describe("Escape in the settings dialog", () => {
  it("goes back from the group manager with the edits kept, then closes onto the search field", async () => {
    await mount({ groups: [{ id: "group-1", name: "工作", createdAt: 1 }] });
    await openSettings();
    change("retention", "7");
    change("excluded", "files");
    fireEvent.click(screen.getByRole("button", { name: /管理分组/ }));
    await flush();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await flush();
    expect(screen.getByRole("dialog", { name: "设置" })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "关闭" }));
    expect(field<HTMLSelectElement>("retention").value).toBe("7");
    expect(field<HTMLTextAreaElement>("excluded").value).toBe("files");
    expect(document.querySelector(".group-manager")).toBeNull();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(search());
  });
});

describe("group membership", () => {
  const groups = [
    { id: "group-1", name: "工作", createdAt: 1 },
    { id: "group-2", name: "灵感", createdAt: 2 },
  ];
  const seed = { groups, records: [{ id: "a" }], members: { "group-2": ["a"] } };
  const box = () => screen.getByRole("group", { name: "加入分组" });
  const checkbox = (name: string) => within(box()).getByRole("checkbox", { name }) as HTMLInputElement;

  async function openDetail() {
    fireEvent.click(screen.getByRole("button", { name: /详情/ }));
    await flush();
  }

  it("is shown only while a group exists", async () => {
    await mount({ records: [{ id: "a" }] });
    await openDetail();
    expect(screen.queryByRole("group", { name: "加入分组" })).toBeNull();
  });

  it("sends the whole list on each toggle and reloads the history", async () => {
    const host = await mount(seed);
    await openDetail();
    expect(host.callsOf("get_item_groups").map((c) => c.args)).toEqual([{ id: "a" }]);
    expect(checkbox("工作").checked).toBe(false);
    expect(checkbox("灵感").checked).toBe(true);
    host.clearCalls();
    fireEvent.click(checkbox("工作"));
    await flush();
    expect(host.callsOf("set_item_groups").map((c) => c.args)).toEqual([{ id: "a", groupIds: ["group-2", "group-1"] }]);
    expect(host.callsOf("query_history").length).toBeGreaterThan(0);
    fireEvent.click(checkbox("灵感"));
    await flush();
    expect(host.callsOf("set_item_groups").map((c) => c.args.groupIds)).toEqual([["group-2", "group-1"], ["group-1"]]);
    expect(checkbox("工作").checked).toBe(true);
    expect(checkbox("灵感").checked).toBe(false);
  });

  it("keeps the old ids with the sentence when a save fails", async () => {
    const host = await mount(seed);
    await openDetail();
    host.fail("set_item_groups", "分组已不存在，请刷新后重试");
    fireEvent.click(checkbox("工作"));
    await flush();
    expect(within(box()).getByRole("alert").textContent).toBe("分组已不存在，请刷新后重试");
    expect(checkbox("工作").checked).toBe(false);
    expect(checkbox("灵感").checked).toBe(true);
    expect(checkbox("工作").disabled).toBe(false);
  });

  it("offers a retry after a failed read", async () => {
    const host = await mount(seed);
    host.fail("get_item_groups", "任务失败");
    await openDetail();
    expect(within(box()).getByRole("alert").textContent).toBe("无法读取分组，请重试");
    expect(checkbox("工作").disabled).toBe(true);
    fireEvent.click(within(box()).getByRole("button", { name: "重试" }));
    await flush();
    expect(host.callsOf("get_item_groups")).toHaveLength(2);
    expect(checkbox("灵感").checked).toBe(true);
    expect(within(box()).queryByRole("button", { name: "重试" })).toBeNull();
  });

  it("sends one save for a double toggle", async () => {
    const host = await mount(seed);
    await openDetail();
    host.hold("set_item_groups");
    fireEvent.click(checkbox("工作"));
    fireEvent.click(checkbox("工作"));
    await flush();
    expect(host.callsOf("set_item_groups")).toHaveLength(1);
    host.held("set_item_groups")[0].release();
    await flush();
    expect(checkbox("工作").checked).toBe(true);
  });
});
