import { freshHost } from "./desktopHost";
import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ImagePreview, pngBytes } from "../src/preview/ImagePreview";
import { OcrCopyButton } from "../src/preview/OcrCopyButton";
import type { ClipboardItem } from "../src/host/types";
import { useImageOcr } from "../src/preview/useImageOcr";
import type { FakeHostControl } from "./fakeHost";

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const image = (id: string): ClipboardItem => ({
  id,
  text: "",
  kind: "image",
  source: "Shot",
  sourceId: "shot",
  device: "这台电脑",
  capturedAt: 0,
  createdAt: 0,
  favorite: false,
  fingerprint: `fp-${id}`,
  image: { width: 100, height: 400, byteLength: 2048 },
  ocr: null,
});

const seed = (id: string) => ({
  id,
  kind: "image",
  text: "",
  fingerprint: `fp-${id}`,
  image: { width: 100, height: 400, byteLength: 2048 },
});

let host: FakeHostControl;
let made: string[];
let revoked: string[];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  host = freshHost({ records: [seed("a"), seed("b")] });
  made = [];
  revoked = [];
  let n = 0;
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => {
    const url = `blob:test/${++n}`;
    made.push(url);
    return url;
  });
  vi.spyOn(URL, "revokeObjectURL").mockImplementation((url) => void revoked.push(url));
});

describe("image preview", () => {
  it("takes bytes, an ArrayBuffer or an array of byte values", () => {
    expect([...pngBytes(Uint8Array.of(1, 2))]).toEqual([1, 2]);
    expect([...pngBytes(Uint8Array.of(3).buffer)]).toEqual([3]);
    expect([...pngBytes([4, 5])]).toEqual([4, 5]);
    expect(() => pngBytes("x")).toThrow();
  });

  it.each([
    [
      "the key changes",
      (view: ReturnType<typeof render>) => view.rerender(<ImagePreview item={image("b")} thumbnail />),
    ],
    ["the view goes", (view: ReturnType<typeof render>) => view.unmount()],
  ])("an object URL is revoked 1,000 ms after %s", async (_, change) => {
    const view = render(<ImagePreview item={image("a")} thumbnail />);
    await flush();
    expect(made).toEqual(["blob:test/1"]);
    expect((document.querySelector("img") as HTMLImageElement).getAttribute("alt")).toBe("剪贴板图片，100 × 400 px");
    change(view);
    await flush(999);
    expect(revoked).toEqual([]);
    await flush(1);
    expect(revoked).toEqual(["blob:test/1"]);
  });

  it("an answer arriving after the view went makes no URL", async () => {
    host.hold("get_image");
    const view = render(<ImagePreview item={image("a")} thumbnail />);
    await flush();
    view.unmount();
    host.held("get_image")[0].release();
    await flush(2000);
    expect(made).toEqual([]);
  });

  it("a failed read offers a retry with a new request; undecodable bytes say so", async () => {
    host.fail("get_image", "图片已不存在，请刷新历史");
    render(<ImagePreview item={image("a")} thumbnail={false} />);
    await flush();
    expect(screen.getByRole("status").textContent).toContain("图片暂时无法读取");
    expect((document.querySelector(".image-content") as HTMLElement).style.height).toBe("186px");
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await flush();
    expect(host.callsOf("get_image")).toHaveLength(2);
    fireEvent.error(document.querySelector("img") as HTMLImageElement);
    expect(screen.getByRole("status").textContent).toContain("图片无法显示");
  });
});

describe("recognised-text copy", () => {
  const answer = { engineVersion: 2, text: "Quill Nest 2026", language: "", recognizedAt: 1 };

  it("a click during the view's recognition waits for it: one recognition, one copy", async () => {
    host.hold("recognize_image");
    const notify = vi.fn();
    render(<OcrCopyButton item={image("a")} notify={notify} />);
    await flush();
    const button = screen.getByRole("button");
    expect(button.textContent).toBe("识别中…");
    expect(button.getAttribute("title")).toBe("正在离线识别图片文字");
    host.held("recognize_image")[0].release(answer);
    await flush();
    fireEvent.click(button);
    fireEvent.click(button);
    await flush();
    expect(host.callsOf("recognize_image")).toHaveLength(1);
    expect(host.callsOf("copy_ocr_text").map((c) => c.args)).toEqual([{ id: "a", text: "Quill Nest 2026" }]);
    expect(notify).toHaveBeenCalledWith("已复制文字");
  });

  it("a copy asked for while the view's recognition runs waits for it instead of forcing another", async () => {
    host.hold("recognize_image");
    const notify = vi.fn();
    const { result } = renderHook(() => useImageOcr(image("a"), notify));
    await flush();
    expect(result.current.busy).toBe(true);
    let copies: Promise<void>[] = [];
    act(() => {
      copies = [result.current.copy(), result.current.copy()];
    });
    host.held("recognize_image")[0].release(answer);
    await flush();
    await act(() => Promise.all(copies));
    expect(host.callsOf("recognize_image").map((c) => c.args)).toEqual([{ id: "a", language: null, force: false }]);
    expect(host.callsOf("copy_ocr_text").map((c) => c.args)).toEqual([{ id: "a", text: "Quill Nest 2026" }]);
    expect(notify).toHaveBeenCalledExactlyOnceWith("已复制文字");
  });

  it("after a failed recognition a copy forces a new one", async () => {
    host.fail("recognize_image", "识别失败");
    const notify = vi.fn();
    render(<OcrCopyButton item={image("a")} notify={notify} />);
    await flush();
    const button = screen.getByRole("button");
    expect(button.getAttribute("title")).toBe("识别失败");
    host.answer("recognize_image", answer);
    fireEvent.click(button);
    await flush();
    expect(host.callsOf("recognize_image").map((c) => c.args.force)).toEqual([false, true]);
    expect(host.callsOf("copy_ocr_text")).toHaveLength(1);
  });

  it("an empty recognised text is not copied", async () => {
    host.answer("recognize_image", { ...answer, text: "  " });
    const notify = vi.fn();
    render(<OcrCopyButton item={image("a")} notify={notify} />);
    await flush();
    fireEvent.click(screen.getByRole("button"));
    await flush();
    expect(host.callsOf("copy_ocr_text")).toEqual([]);
    expect(notify).toHaveBeenCalledWith("未识别到文字，可尝试切换识别语言或使用更清晰的图片", "error");
  });
});
