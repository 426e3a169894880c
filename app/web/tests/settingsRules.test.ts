import { describe, expect, it } from "vitest";
import { checkGroupName } from "../src/groups/groupName";
import {
  formatShortcut,
  isAllowedShortcut,
  parseExcludedApps,
  settingsPageKey,
  shortcutChoices,
} from "../src/settings/settingsRules";

describe("formatShortcut", () => {
  it.each([
    ["Super+Shift+V", "Super+Shift+V"],
    ["Super+Shift+Space", "Super+Shift+空格"],
    ["Alt+Shift+V", "Alt+Shift+V"],
    ["V", "V"],
    ["Space", "Space"],
    ["", ""],
  ])("%j reads %j", (shortcut, label) => {
    expect(formatShortcut(shortcut)).toBe(label);
  });
});

describe("parseExcludedApps", () => {
  it.each([
    ["Org.Sample.Notes, org.sample.notes，org.sample.Reader\n\n", ["org.sample.notes", "org.sample.reader"]],
    ["  Firefox \r\nfirefox\nGoogle-Chrome", ["firefox", "google-chrome"]],
    ["ÄrgerApp", ["Ärgerapp"]],
    ["ＡＢＣ,abc", ["ＡＢＣ", "abc"]],
    ["\n , ，\n", []],
    ["", []],
    ["b\na\nb", ["b", "a"]],
  ])("%j gives %j", (text, apps) => {
    expect(parseExcludedApps(text)).toEqual(apps);
  });
});

describe("the shortcut choices", () => {
  const allowed = ["Super+Shift+V", "Super+Alt+V", "Alt+Shift+V", "Super+Shift+Space"];
  it.each([
    ["Super+Alt+V", allowed, true, allowed],
    ["Ctrl+Alt+V", allowed, false, ["Ctrl+Alt+V", ...allowed]],
    ["Super+Shift+V", [], false, ["Super+Shift+V"]],
  ])("%j in %j: allowed %j, listed as %j", (shortcut, list, ok, choices) => {
    expect(isAllowedShortcut(shortcut, list)).toBe(ok);
    expect(shortcutChoices(shortcut, list)).toEqual(choices);
  });
});

describe("settingsPageKey", () => {
  const base = { shortcut: "Super+Shift+V", retentionDays: 30, excludedApps: ["a", "b"] };
  it.each([
    [{ ...base }, true],
    [{ ...base, shortcut: "Super+Alt+V" }, false],
    [{ ...base, retentionDays: 7 }, false],
    [{ ...base, excludedApps: ["a"] }, false],
    [{ ...base, excludedApps: ["b", "a"] }, false],
  ])("%j keeps the key: %j", (settings, same) => {
    expect(settingsPageKey(settings) === settingsPageKey(base)).toBe(same);
  });

  it("ignores the fields the page does not edit", () => {
    expect(settingsPageKey({ ...base, paused: true, autoReceiveClipboard: true } as typeof base)).toBe(
      settingsPageKey(base),
    );
  });
});

describe("checkGroupName", () => {
  const groups = [{ name: "abc" }, { name: "工作" }];
  it.each([
    ["一二三四五六七八九十壹贰", { ok: true, name: "一二三四五六七八九十壹贰" }],
    ["  灵感\u3000", { ok: true, name: "灵感" }],
    ["分组㌀㌀㌀㌀", { ok: false, error: "分组名称最多 12 个字" }],
    ["一二三四五六七八九十壹贰叁", { ok: false, error: "分组名称最多 12 个字" }],
    ["😀".repeat(12), { ok: true, name: "😀".repeat(12) }],
    ["全部", { ok: false, error: "这个名称已经存在，请换一个" }],
    ["收藏", { ok: false, error: "这个名称已经存在，请换一个" }],
    ["图片", { ok: false, error: "这个名称已经存在，请换一个" }],
    [" 链接 ", { ok: false, error: "这个名称已经存在，请换一个" }],
    ["ＡＢＣ", { ok: false, error: "这个名称已经存在，请换一个" }],
    ["ABC", { ok: false, error: "这个名称已经存在，请换一个" }],
    ["工作", { ok: false, error: "这个名称已经存在，请换一个" }],
    ["   ", { ok: false, error: "请输入分组名称" }],
    ["\u3000\n", { ok: false, error: "请输入分组名称" }],
    ["", { ok: false, error: "请输入分组名称" }],
  ])("%j gives %j", (text, result) => {
    expect(checkGroupName(text, groups)).toEqual(result);
  });
});
