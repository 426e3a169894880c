import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { Modal } from "../src/ui/Modal";

function Host({ initialTitle = "设置" }: { initialTitle?: string }) {
  const [open, setOpen] = useState(false);
  const [title, setTitle] = useState(initialTitle);
  return (
    <div className="panel">
      <input id="search" aria-label="搜索" />
      <button type="button" onClick={() => setOpen(true)}>
        打开
      </button>
      {open && (
        <Modal title={title} close={() => setOpen(false)} closeLabel={title === "管理分组" ? "返回设置" : "关闭"}>
          <div className="modal-body">
            <button type="button">第一</button>
            <button type="button" disabled>
              不可用
            </button>
            <button type="button" onClick={() => setTitle("管理分组")}>
              最后
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}

function openFrom(name = "打开") {
  const opener = screen.getByRole("button", { name });
  act(() => opener.focus());
  fireEvent.click(opener);
  return opener;
}

describe("Modal", () => {
  it("opens labelled by its title, focuses its close button and makes the rest inert", () => {
    render(<Host />);
    const opener = openFrom();
    const dialog = screen.getByRole("dialog", { name: "设置" });
    expect(dialog.hasAttribute("open")).toBe(true);
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "关闭" }));
    expect(opener.hasAttribute("inert")).toBe(true);
    expect(document.getElementById("search")!.hasAttribute("inert")).toBe(true);
  });

  it("closes on Escape and hands the focus back to its opener", () => {
    render(<Host />);
    const opener = openFrom();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opener.hasAttribute("inert")).toBe(false);
    expect(document.activeElement).toBe(opener);
  });

  it("cycles Tab among its enabled controls", () => {
    render(<Host />);
    openFrom();
    const close = screen.getByRole("button", { name: "关闭" });
    const last = screen.getByRole("button", { name: "最后" });
    act(() => last.focus());
    expect(fireEvent.keyDown(last, { key: "Tab" })).toBe(false);
    expect(document.activeElement).toBe(close);
    expect(fireEvent.keyDown(close, { key: "Tab", shiftKey: true })).toBe(false);
    expect(document.activeElement).toBe(last);
    const first = screen.getByRole("button", { name: "第一" });
    act(() => first.focus());
    expect(fireEvent.keyDown(first, { key: "Tab" })).toBe(true);
  });

  it("focuses the close button again when its title changes", () => {
    render(<Host />);
    openFrom();
    fireEvent.click(screen.getByRole("button", { name: "最后" }));
    expect(screen.getByRole("dialog", { name: "管理分组" })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "返回设置" }));
  });

  it("turns the dialog's own cancel request into a close", () => {
    render(<Host />);
    openFrom();
    fireEvent(screen.getByRole("dialog"), new Event("cancel", { cancelable: true }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
