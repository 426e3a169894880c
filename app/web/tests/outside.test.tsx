import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { invokeDesktop, isDesktop, listenDesktop, OUTSIDE_DESKTOP } from "../src/host/bridge";
import { PanelApp } from "../src/panel/PanelApp";

describe("the page opened in an ordinary browser", () => {
  it("has no desktop marker, refuses commands and ignores subscriptions", async () => {
    expect(isDesktop).toBe(false);
    await expect(invokeDesktop("query_history", {})).rejects.toThrow(OUTSIDE_DESKTOP);
    const stop = await listenDesktop("history_changed", () => {});
    expect(stop()).toBeUndefined();
  });

  it("shows the fallback screen with the controls that need the application disabled", async () => {
    render(<PanelApp />);
    await act(async () => {});
    expect(screen.getByText("请打开桌面应用")).toBeTruthy();
    expect(screen.getByText(/此浏览器页面无法记录系统剪贴板。/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "桌面未连接" }).hasAttribute("disabled")).toBe(true);
    for (const name of ["保持显示", "收起到菜单栏", "创建分组"]) {
      expect(screen.getByRole("button", { name }).hasAttribute("disabled")).toBe(true);
    }
    expect(screen.getByRole("button", { name: "关闭面板" }).hasAttribute("disabled")).toBe(false);
  });

  it("toasts the bridge's refusal when the close button is pressed", async () => {
    render(<PanelApp />);
    await act(async () => {
      screen.getByRole("button", { name: "关闭面板" }).click();
    });
    expect(screen.getByRole("status").textContent).toContain(OUTSIDE_DESKTOP);
  });
});
