import { describe, expect, it } from "vitest";
import { openPanel, useBrowser } from "./support";

const { browser, server } = useBrowser();

describe("the built page in a plain browser", () => {
  it("shows the fallback screen, sends no command and violates no policy", async () => {
    const opened = await openPanel(browser(), server());
    const { page } = opened;
    const failures: string[] = [];
    page.on("pageerror", (error) => failures.push(error.message));
    await page.getByText("请打开桌面应用").waitFor();
    await expect(page.getByText("此浏览器页面无法记录系统剪贴板。", { exact: false }).count()).resolves.toBe(1);
    const status = page.getByRole("button", { name: "桌面未连接" });
    expect(await status.isDisabled()).toBe(true);
    expect(await page.title()).toBe("Quill Nest");
    expect(await page.evaluate(() => document.documentElement.classList.contains("gsap-motion"))).toBe(true);
    expect(await opened.cspViolations()).toEqual([]);
    expect(failures).toEqual([]);
    // Only the page's own files were fetched: nothing reached a back end.
    const fetched = new Set(server().requests.filter((p) => p !== "/favicon.ico"));
    expect([...fetched].every((p) => p === "/" || /^\/(assets|motion)\//.test(p))).toBe(true);
    await opened.close();
  });

  it("answers an unknown path with the entry document", async () => {
    const opened = await openPanel(browser(), server());
    await opened.page.goto(server().url + "no/such");
    await opened.page.getByText("请打开桌面应用").waitFor();
    await opened.close();
  });
});
