import { freshHost } from "./desktopHost";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { PanelApp } from "../src/panel/PanelApp";
import type { FakeHostControl, FakeSeed } from "./fakeHost";

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mount(seed: FakeSeed) {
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
  const host = freshHost(seed);
  render(<PanelApp />);
  await flush(10);
  return host;
}

const rows = () => [...document.querySelectorAll<HTMLElement>(".list .row")];
const rest = async (row: HTMLElement, ms = 380) => {
  fireEvent.pointerEnter(row, { pointerType: "mouse" });
  await flush(ms);
};
const image = { width: 100, height: 400, byteLength: 2048 };

describe("preview card and detail view", () => {
  it("a card's edit is the detail view's starting text; another record starts from its own", async () => {
    const host = await mount({
      records: [
        { id: "a", text: "quill draft base" },
        { id: "b", text: "other" },
      ],
    });
    await rest(rows()[0], 379);
    expect(host.callsOf("get_item")).toEqual([]);
    await flush(1);
    const box = screen.getByRole("textbox", { name: "临时编辑本次复制内容" }) as HTMLTextAreaElement;
    expect(box.value).toBe("quill draft base");
    fireEvent.change(box, { target: { value: "quill draft edited" } });
    fireEvent.click(screen.getByRole("button", { name: "展开详情" }));
    await flush();
    const detail = screen.getByRole("textbox", { name: "临时编辑本次复制内容" }) as HTMLTextAreaElement;
    expect(detail.value).toBe("quill draft edited");
    fireEvent.click(screen.getByRole("button", { name: "粘贴纯文本" }));
    await flush();
    expect(host.callsOf("activate_item").at(-1)?.args).toEqual({
      id: "a",
      action: "paste_plain",
      draft: "quill draft edited",
    });
  });

  it("the card of another record starts from that record's text, and a closed card drops its edit", async () => {
    await mount({
      records: [
        { id: "a", text: "quill draft base" },
        { id: "b", text: "other" },
      ],
    });
    await rest(rows()[0]);
    const box = () => screen.getByRole("textbox", { name: "临时编辑本次复制内容" }) as HTMLTextAreaElement;
    fireEvent.change(box(), { target: { value: "quill draft edited" } });
    fireEvent.pointerLeave(rows()[0]);
    await rest(rows()[1]);
    await flush();
    expect(box().value).toBe("other");
    fireEvent.click(screen.getByRole("button", { name: "展开详情" }));
    await flush();
    expect(box().value).toBe("other");
    fireEvent.keyDown(screen.getByRole("dialog", { name: "内容详情" }), { key: "Escape" });
    await flush(1000);
    await rest(rows()[0]);
    await flush();
    expect(box().value).toBe("quill draft base");
  });

  it.each([
    ["the window losing focus", () => fireEvent.blur(window)],
    ["a window resize", () => fireEvent(window, new Event("resize"))],
    ["the panel window moving", (host: FakeHostControl) => host.emit("panel_geometry_changed")],
    ["a history change", (host: FakeHostControl) => host.emit("history_changed")],
    ["the list scrolling", () => fireEvent.scroll(document.querySelector(".list") as HTMLElement)],
    ["the settings menu opening", () => fireEvent.click(screen.getByRole("button", { name: "设置" }))],
  ])("an open card closes on %s, not on scrolling inside it", async (_, close) => {
    const host = await mount({ records: [{ id: "a", text: "x" }] });
    await rest(rows()[0]);
    fireEvent.scroll(screen.getByRole("textbox", { name: "临时编辑本次复制内容" }));
    expect(document.querySelector(".quicklook")).not.toBeNull();
    expect(rows()[0].classList.contains("preview-anchor")).toBe(true);
    close(host);
    await flush();
    expect(document.querySelector(".quicklook")).toBeNull();
  });

  it("a card whose record is gone closes with the back end's sentence", async () => {
    const host = await mount({ records: [{ id: "a", text: "x" }] });
    host.fail("get_item", "记录已不存在");
    await rest(rows()[0]);
    await flush();
    expect(document.querySelector(".quicklook")).toBeNull();
    expect(document.querySelector(".toast .toast-message")?.textContent).toBe("记录已不存在");
  });

  it("an edited link loses its button while invalid and opens normalised when valid", async () => {
    const host = await mount({ records: [{ id: "l", kind: "link", text: "https://example.com/x" }] });
    fireEvent.keyDown(rows()[0], { key: " " });
    await flush();
    const box = screen.getByRole("textbox", { name: "临时编辑本次复制内容" });
    fireEvent.change(box, { target: { value: "ftp://example.com" } });
    expect(screen.getByRole("status").textContent).toBe("链接无效，仅支持 http 或 https 网页");
    expect(screen.queryByRole("button", { name: "前往链接" })).toBeNull();
    fireEvent.change(box, { target: { value: " https://Example.com/y " } });
    host.hold("open_web_link");
    fireEvent.click(screen.getByRole("button", { name: "前往链接" }));
    await flush();
    expect(screen.getByRole("button", { name: "正在打开…" })).toBeTruthy();
    expect(host.callsOf("open_web_link")[0].args).toEqual({ url: "https://example.com/y" });
  });

  it("card then detail of one image share one recognition", async () => {
    const host = await mount({ records: [{ id: "img", kind: "image", text: "", image }] });
    host.hold("recognize_image");
    await rest(rows()[0]);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "展开详情" }));
    await flush();
    expect(host.callsOf("recognize_image").map((c) => c.args)).toEqual([{ id: "img", language: null, force: false }]);
    expect(screen.getByRole("button", { name: "双击图片放大查看，或按 Enter 打开" })).toBeTruthy();
  });

  it.each([
    ["a double click", (opener: HTMLElement) => fireEvent.doubleClick(opener)],
    ["Enter", (opener: HTMLElement) => fireEvent.keyDown(opener, { key: "Enter" })],
    ["Space", (opener: HTMLElement) => fireEvent.keyDown(opener, { key: " " })],
  ])("%s on the detail image opens the viewer; Escape closes only the viewer", async (_, open) => {
    await mount({ records: [{ id: "img", kind: "image", text: "", image }] });
    fireEvent.keyDown(rows()[0], { key: " " });
    await flush();
    open(screen.getByRole("button", { name: "双击图片放大查看，或按 Enter 打开" }));
    await flush();
    const viewer = screen.getByRole("dialog", { name: "图片查看" });
    expect((screen.getByRole("button", { name: "缩小图片" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(viewer, { key: "Escape" });
    await flush();
    expect(screen.queryByRole("dialog", { name: "图片查看" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "内容详情" })).toBeTruthy();
  });
});
