import { describe, expect, it } from "vitest";
import { formatRelativeTime } from "../src/host/clock";
import { guessDeviceKind, guessDeviceSystem, systemLabel } from "../src/devices/devices";
import { emptyText, firstLine } from "../src/history/HistoryList";
import { FALLBACK_ICON, iconMarkup, iconNames } from "../src/ui/icons";
import { smartExtract } from "../src/history/smartCopy";

describe("formatRelativeTime", () => {
  const now = 1_700_000_000_000;
  it.each([
    [59_999, "刚刚"],
    [60_000, "1 分钟前"],
    [3_599_999, "59 分钟前"],
    [3_600_000, "1 小时前"],
    [86_399_999, "23 小时前"],
    [86_400_000, "1 天前"],
    [30 * 86_400_000, "30 天前"],
    [-5_000_000, "刚刚"],
  ])("an age of %i ms reads %s", (age, text) => {
    expect(formatRelativeTime(now - age, now)).toBe(text);
  });
});

describe("device helpers", () => {
  it.each([
    ["My iPhone", "smartphone"],
    ["Pixel 8", "smartphone"],
    ["张三的手机", "smartphone"],
    ["iPad Pro", "tablet"],
    ["MacBook Air", "laptop"],
    ["ThinkPad X1", "laptop"],
    ["Mac Studio", "monitor"],
    ["Office PC", "monitor"],
  ])("guessDeviceKind(%s) = %s", (name, kind) => {
    expect(guessDeviceKind(name)).toBe(kind);
  });

  it.each([
    ["这台电脑", "Linux"],
    ["Mac mini", "macOS"],
    ["iPad", "iPadOS"],
    ["iPhone 15", "iOS"],
    ["Pixel 8", "Android"],
    ["Office PC", "系统信息未知"],
  ])("guessDeviceSystem(%s) = %s", (device, system) => {
    expect(guessDeviceSystem(device, "这台电脑", "Linux")).toBe(system);
  });

  it("does not claim the local platform for a local device without one", () => {
    expect(guessDeviceSystem("这台电脑", "这台电脑", "")).toBe("系统信息未知");
  });

  it.each([
    ["macOS", "14.5.1 (23F79)", "macOS 14.5.1"],
    ["iOS", "17.5", "iOS 17.5"],
    ["iPadOS", "17.4", "iPadOS 17.4"],
    ["Windows", "Windows 11 Pro", "Windows 11"],
    ["Windows", "Windows 8.1", "Windows 8.1"],
    ["Windows", null, "Windows"],
    ["Windows Server", null, "Windows Server"],
    ["Windows", "Windows Server 2022 Datacenter", "Windows Server 2022"],
    ["Android", "14", "14"],
    ["Android", "Android 14", "Android 14"],
    ["Linux", null, "Linux"],
    ["Linux", "Linux 6.1.0", "Linux 6.1.0"],
    ["macOS", null, "macOS"],
    [null, null, "未知系统"],
    ["  ", " ", "未知系统"],
  ])("systemLabel(%s, %s) = %s", (platform, version, label) => {
    expect(systemLabel(platform, version)).toBe(label);
  });
});

describe("row texts", () => {
  it.each([
    ["one line", "one line"],
    ["first\r\nsecond", "first"],
    ["first\nsecond", "first"],
    ["\nsecond", "空行文本"],
    ["", "空行文本"],
  ])("the title of %j is %j", (text, title) => {
    expect(firstLine(text)).toBe(title);
  });

  const base = { loading: false, searchText: "", deviceFilter: null, filter: "all", paused: false };
  it.each([
    [{ loading: true }, "正在读取历史…", "在任意应用复制文字或图片，这里会自动记录。"],
    [{ searchText: " " }, "没有找到相关内容", "试试其他关键词或切换来源设备。"],
    [{ deviceFilter: "Pixel 8" }, "没有找到相关内容", "试试其他关键词或切换来源设备。"],
    [{ filter: "group-1" }, "这个分组还没有内容", "从「全部」打开记录详情即可加入内容。"],
    [{ filter: "saved" }, "还没有收藏", "切换到「全部」查看剪贴板历史。"],
    [{ filter: "image" }, "还没有图片记录", "切换到「全部」查看剪贴板历史。"],
    [{ filter: "link" }, "从一次复制开始", "切换到「全部」查看剪贴板历史。"],
    [{ paused: true }, "记录已暂停", "在任意应用复制文字或图片，这里会自动记录。"],
    [{}, "从一次复制开始", "在任意应用复制文字或图片，这里会自动记录。"],
  ])("the empty state for %o", (change, heading, line) => {
    expect(emptyText({ ...base, ...change })).toEqual({ heading, line });
  });
});

describe("icons", () => {
  it("holds the 30 drawings", () => {
    expect(iconNames()).toHaveLength(30);
    for (const name of iconNames()) expect(iconMarkup(name)).toMatch(/^<(path|rect|circle|line|polyline|polygon)\b/);
  });

  it.each([
    ["text", "file-text"],
    ["settings", "settings-2"],
    ["trash", "trash-2"],
  ])("accepts the alias %s for %s", (alias, name) => {
    expect(iconMarkup(alias)).toBe(iconMarkup(name));
  });

  it.each(["__proto__", "constructor", "toString", "hasOwnProperty", "no-such-icon", ""])(
    "draws the default for %j",
    (name) => {
      expect(iconMarkup(name)).toBe(iconMarkup(FALLBACK_ICON));
    },
  );

  it("keeps only inner elements, so the component's stroke applies", () => {
    expect(iconMarkup("pin")).not.toContain("<svg");
    expect(iconMarkup("pin")).not.toContain("stroke-width");
  });
});

describe("smartExtract", () => {
  it.each([
    ["您的验证码是 482913，5 分钟内有效。", "482913"],
    ["Your verification code: 12 34 56", "123456"],
    ["OTP 7788 for login", "7788"],
    ["验证码 1234，备用码 5678", "验证码 1234，备用码 5678"],
    ["看看这个 https://example.com/path。", "https://example.com/path"],
    ["(see https://example.com/a_(b))", "https://example.com/a_(b)"],
    ["两个链接 https://a.example https://b.example", "两个链接 https://a.example https://b.example"],
    ["  plain text  ", "plain text"],
    ["您的验证码是 123456，5 分钟内有效", "123456"],
    ["验证码：１２３ ４５６", "123456"],
    ["Your verification code: 1234. Old code: 5678", "Your verification code: 1234. Old code: 5678"],
    ["OTP 4321 ... your OTP is 4321", "4321"],
    ["您的OTP：123456", "123456"],
    ["OTP码 2468，请勿泄露", "2468"],
    ["あなたのOTPは 5555 です", "5555"],
    ["myOTP 1234", "myOTP 1234"],
    ["OTP2 1234", "OTP2 1234"],
    ["订单号 123456789 验证码", "订单号 123456789 验证码"],
    ["验证码为123456", "验证码为123456"],
    ["验证码为 123456", "123456"],
    ["验证码：123456", "123456"],
    ["security code 2468-1357", "24681357"],
    ["one-time password: 9 9 8 8", "9988"],
    ["详情见 https://example.com/a)。", "https://example.com/a"],
    ["读 https://Example.com/x", "https://example.com/x"],
    ["说明 " + "很".repeat(81) + " https://example.com/y", "说明 " + "很".repeat(81) + " https://example.com/y"],
    ["第一行 https://example.com/z\n第二行", "第一行 https://example.com/z\n第二行"],
    ["ong, hello world …", "hello world"],
    ["ong,  Track name ...", "Track name"],
    ["   ", ""],
  ])("%j gives %j", (text, result) => {
    expect(smartExtract(text)).toBe(result);
  });
});
