import { freshHost } from "./desktopHost";
import { describe, expect, it } from "vitest";
import { errorText, invokeDesktop, isDesktop, listenDesktop, listenPayload } from "../src/host/bridge";

describe("desktop bridge inside the application", () => {
  it("sees the host marker", () => {
    expect(isDesktop).toBe(true);
  });

  it("answers a command and rejects with the back end's sentence as text", async () => {
    const host = freshHost({ records: [{ id: "a" }] });
    await expect(invokeDesktop("get_item", { id: "a" })).resolves.toMatchObject({ id: "a" });
    await expect(invokeDesktop("get_item", { id: "gone" })).rejects.toBe("记录已不存在");
    expect(host.calls.map((c) => c.command)).toEqual(["get_item", "get_item"]);
  });

  it("sends an empty argument object by default", async () => {
    const host = freshHost();
    await invokeDesktop("list_groups");
    expect(host.calls[0]).toEqual({ command: "list_groups", args: {} });
  });

  it("listens with the shell's listen command and unlistens with the event id", async () => {
    const host = freshHost();
    const seen: unknown[] = [];
    const payloads: unknown[] = [];
    const stop = await listenDesktop("history_changed", (event) => seen.push(event));
    const stopPayload = await listenPayload("ocr_changed", (payload) => payloads.push(payload));
    const listen = host.callsOf("plugin:event|listen");
    expect(listen.map((c) => c.args)).toEqual([
      { event: "history_changed", target: { kind: "Any" }, handler: expect.any(Number) },
      { event: "ocr_changed", target: { kind: "Any" }, handler: expect.any(Number) },
    ]);
    host.emit("history_changed", null);
    host.emit("ocr_changed", { id: "x", title: "t", recognizedAt: 1 });
    expect(seen).toEqual([{ event: "history_changed", id: expect.any(Number), payload: null }]);
    expect(payloads).toEqual([{ id: "x", title: "t", recognizedAt: 1 }]);

    stop();
    stop();
    stopPayload();
    await Promise.resolve();
    const unlisten = host.callsOf("plugin:event|unlisten");
    expect(unlisten).toHaveLength(2);
    expect(unlisten[0].args).toEqual({ event: "history_changed", eventId: expect.any(Number) });
    host.emit("history_changed", null);
    expect(seen).toHaveLength(1);
    expect(host.listening("history_changed")).toBe(0);
  });

  it("passes a refused listen on as a rejection", async () => {
    const host = freshHost();
    host.fail("plugin:event|listen", "无法订阅事件");
    await expect(listenDesktop("history_changed", () => {})).rejects.toBe("无法订阅事件");
  });
});

describe("errorText", () => {
  it.each([
    [new Error("查询失败，请重试"), "查询失败，请重试"],
    ["数据锁不可用", "数据锁不可用"],
    [{ message: "记录已不存在" }, "记录已不存在"],
    [42, "42"],
    [null, "null"],
  ])("shows %o as %s", (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
