// The built page (dist/) served on loopback, and Debian's Chromium driven by playwright-core.
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { installFakeHost, type FakeSeed } from "../tests/fakeHost";

const dist = fileURLToPath(new URL("../dist/", import.meta.url));

// The policy the application sends with its HTML (without the host's own script hashes).
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; frame-src 'none'";

const types: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
};

export interface PageServer {
  url: string;
  requests: string[];
  close(): Promise<void>;
}

// Serves like the application's scheme handler: unknown paths answer the entry document.
export async function serveDist(): Promise<PageServer> {
  const requests: string[] = [];
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
    requests.push(path);
    const relativePath = normalize(path)
      .replace(/^(\.\.[/\\])+/, "")
      .replace(/^\/+/, "");
    let file = join(dist, relativePath || "index.html");
    let body: Buffer;
    try {
      body = await readFile(file);
    } catch {
      file = join(dist, "index.html");
      body = await readFile(file);
    }
    const type = types[extname(file)] ?? "application/octet-stream";
    res.setHeader("Content-Type", type);
    if (type === "text/html") res.setHeader("Content-Security-Policy", CSP);
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export interface OpenOptions {
  seed?: FakeSeed;
  // Leave the animation engine out, as if the motion scripts were missing.
  withoutEngine?: boolean;
  // The system's reduced-motion preference.
  reducedMotion?: boolean;
}

export interface OpenedPage {
  page: Page;
  cspViolations: () => Promise<string[]>;
  close(): Promise<void>;
}

// A fresh panel in a 420 × 460 window, with the fake host injected before the page loads.
export async function openPanel(browser: Browser, server: PageServer, options: OpenOptions = {}): Promise<OpenedPage> {
  const context = await browser.newContext({
    viewport: { width: 420, height: 460 },
    locale: "zh-CN",
    timezoneId: "Asia/Shanghai",
    reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
  });
  const page = await context.newPage();
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __csp: string[] }).__csp = seen;
    document.addEventListener("securitypolicyviolation", (e) => seen.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  if (options.seed)
    await page.addInitScript(`(${installFakeHost.toString()})(window, ${JSON.stringify(options.seed)});`);
  if (options.withoutEngine)
    await page.route("**/motion/gsap.min.js", (route) => route.fulfill({ contentType: "text/javascript", body: "" }));
  await page.goto(server.url);
  return {
    page,
    cspViolations: () => page.evaluate(() => (window as unknown as { __csp: string[] }).__csp.slice()),
    close: () => context.close(),
  };
}

// One browser and one server for a test file, stopped (with every page) when the file is done.
export function useBrowser(): { browser: () => Browser; server: () => PageServer } {
  let browser: Browser | undefined;
  let server: PageServer | undefined;
  beforeAll(async () => {
    [browser, server] = await Promise.all([launchChromium(), serveDist()]);
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return { browser: () => browser!, server: () => server! };
}

// What a person would miss on a surface (the elements inside `selector`, as laid out): text cut
// by its own box without an ellipsis, a scrolling box squeezed below a few lines, and an
// interactive element that a scroll bar lies over. Each fault names its element.
export const surfaceFaults = (page: Page, selector: string) =>
  page.evaluate((sel) => {
    const root = document.querySelector(sel);
    if (!root) return [`no ${sel}`];
    const faults: string[] = [];
    const name = (el: Element) =>
      `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${(el.textContent ?? "").trim().slice(0, 16)}"`;
    const shown = (el: Element) => el.getClientRects().length > 0 && !el.closest(".motion-ghost");
    const scrolling = (cs: CSSStyleDeclaration) => /auto|scroll/.test(cs.overflowY) || /auto|scroll/.test(cs.overflowX);
    const controls = [
      ...document.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href], [role=switch], [tabindex]"),
    ].filter(shown);
    for (const el of [root, ...root.querySelectorAll("*")]) {
      if (!(el instanceof HTMLElement) || !shown(el)) continue;
      const cs = getComputedStyle(el);
      const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== "");
      if (ownText && !scrolling(cs) && !["TEXTAREA", "INPUT", "SELECT"].includes(el.tagName)) {
        const wide =
          cs.overflowX !== "visible" && cs.textOverflow !== "ellipsis" && el.scrollWidth > el.clientWidth + 1;
        const tall = cs.overflowY !== "visible" && el.scrollHeight > el.clientHeight + 1;
        if (wide || tall) faults.push(`clipped ${name(el)}`);
      }
      if (!scrolling(cs) || el.tagName === "TEXTAREA") continue;
      if (el.scrollHeight > el.clientHeight + 1 && el.clientHeight < 40) faults.push(`squeezed ${name(el)}`);
      const right = parseFloat(cs.borderRightWidth);
      const bar = el.offsetWidth - el.clientWidth - parseFloat(cs.borderLeftWidth) - right;
      if (bar <= 0) continue;
      const box = el.getBoundingClientRect();
      const area = { left: box.right - right - bar, right: box.right - right, top: box.top, bottom: box.bottom };
      for (const control of controls) {
        if (control === el || control.contains(el)) continue;
        const r = control.getBoundingClientRect();
        if (
          r.left < area.right &&
          r.right > area.left &&
          r.top < area.bottom &&
          r.bottom > area.top &&
          !control.contains(
            document.elementFromPoint(
              (Math.max(r.left, area.left) + Math.min(r.right, area.right)) / 2,
              (Math.max(r.top, area.top) + Math.min(r.bottom, area.bottom)) / 2,
            ),
          )
        ) {
          faults.push(`under the bar of ${name(el)}: ${name(control)}`);
        }
      }
    }
    return faults;
  }, selector);
