// Shows Quill Nest working on a machine without a display. Run it inside the project's private
// desktop session:
//
//   scripts/desktop-session.sh node app/shell/tools/headless-demo.mjs <quill-nest> [screenshot.png]
//
// The program runs under WebKitWebDriver with a data directory of its own, so that the page can
// be read while it is photographed: two sample texts are copied with xclip, Super+Shift+V opens
// the panel, and the screenshot of the panel window is taken once the page shows both records,
// the count "2 条" and the footer's "记录中" (or the run fails after 20 s, saying what the page
// showed). It prints the screenshot's path, the count and the page state it read (one JSON
// line after "Page: "), and stops exactly the processes it started.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const [app, shot = "quill-nest-screenshot.png"] = process.argv.slice(2);
if (!app) {
  console.error("usage: headless-demo.mjs <quill-nest> [screenshot.png]");
  process.exit(2);
}
const screenshot = resolve(shot);
const started = [];
// Run last to first when the demo ends, before the started processes are stopped.
const cleanups = [];

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["pipe", "ignore", "inherit"], ...options });
  started.push(child);
  return child;
}

function stopAll() {
  for (const child of started.reverse()) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  }
}

function run(command, args) {
  const result = spawnSync(command, args, { encoding: "utf8" });
  return { status: result.status, out: (result.stdout || "").trim() };
}

async function waitFor(what, check, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

const samples = ["Quill Nest 示例文字一：本地剪贴板历史", "Quill Nest sample text two: copied with xclip"];
const pageLimitMs = 20000;

// What the panel shows: the count beside the filters, the titles of the listed records and the
// footer's capture status.
const readPage = `
  const text = (selector) => document.querySelector(selector)?.textContent.trim() ?? null;
  return {
    count: text("nav .count"),
    rows: [...document.querySelectorAll(".list .row .title")].map((title) => title.textContent),
    status: text(".footer .status"),
  };`;

function showsTheRecords(page) {
  return page && page.count === `${samples.length} 条` && samples.every((text) => page.rows.includes(text)) && page.status === "记录中";
}

async function main() {
  const dataHome = mkdtempSync(join(tmpdir(), "quill-nest-demo-"));
  cleanups.push(() => rmSync(dataHome, { recursive: true, force: true }));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  // The driven program inherits the driver's environment: a history of its own, empty at first.
  const driver = start("WebKitWebDriver", [`--port=${port}`], { env: { ...process.env, XDG_DATA_HOME: dataHome } });
  await waitFor("WebKitWebDriver", () => fetch(`${base}/status`).then((r) => r.ok, () => false));

  const call = async (method, path, body) => {
    const response = await fetch(`${base}${path}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return (await response.json()).value;
  };
  const created = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: resolve(app), args: ["--automation", "--background"] } } },
  });
  if (!created || !created.sessionId) throw new Error(`no WebDriver session: ${JSON.stringify(created)}`);
  const session = `/session/${created.sessionId}`;
  let sessionOpen = true;
  const driven = run("pgrep", ["-P", String(driver.pid)]).out.split("\n").filter(Boolean);
  const endSession = async () => {
    if (!sessionOpen) return;
    sessionOpen = false;
    // Closing the session ends the driven program like its quit item; wait for it to be gone.
    await call("DELETE", session).catch(() => {});
    await waitFor("the driven program to end", () => driven.every((p) => run("kill", ["-0", p]).status !== 0), 10000).catch(() => {});
  };
  cleanups.push(endSession);

  const execute = (script) => call("POST", `${session}/execute/sync`, { script, args: [] });
  const invoke = (command, args) =>
    call("POST", `${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
               window.__QUILL_NEST__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
                 .then((value) => done({ value }), (error) => done({ error: String(error) }));`,
      args: [],
    });
  const count = () => invoke("query_history", { query: { text: "", filter: "all", limit: 50 } });

  // Two copies, each owned by an xclip that serves it until the next copy takes over.
  for (const text of samples) {
    const before = (await count()).value?.total ?? 0;
    const xclip = start("xclip", ["-quiet", "-selection", "clipboard"], { stdio: ["pipe", "ignore", "ignore"] });
    xclip.stdin.end(text);
    await waitFor(`the copy "${text}" to be recorded`, async () => ((await count()).value?.total ?? 0) > before, 10000);
  }
  const history = await count();

  // The panel opens with the shortcut once the setup step has registered it.
  const window = await waitFor("the panel window", () => {
    for (const pid of driven) {
      const candidates = run("xdotool", ["search", "--all", "--pid", pid, "--name", "^Quill Nest$"]).out.split("\n");
      // The status icon carries the title too; the panel is the window of class quill-nest.
      const panel = candidates.find((id) => id && run("xprop", ["-id", id, "WM_CLASS"]).out.includes('"quill-nest"'));
      if (panel) return panel;
    }
    return null;
  });
  const mapped = () => run("xwininfo", ["-id", window]).out.includes("Map State: IsViewable");
  await waitFor("the panel to open", async () => {
    run("xdotool", ["key", "--clearmodifiers", "super+shift+v"]);
    return waitFor("mapped", mapped, 3000).catch(() => false);
  });

  // The picture is taken only once the page shows the application working.
  let page = null;
  try {
    await waitFor("the page", async () => showsTheRecords((page = await execute(readPage))), pageLimitMs);
  } catch {
    throw new Error(
      `the panel did not show the ${samples.length} sample records, "${samples.length} 条" and "记录中" within ${pageLimitMs / 1000} s; ` +
        `it showed ${JSON.stringify(page)}`,
    );
  }
  // Two animation frames: what the page holds has been painted.
  await call("POST", `${session}/execute/async`, {
    script: "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
    args: [],
  });
  await waitFor("the panel to be drawn", () => {
    if (run("import", ["-window", window, screenshot]).status !== 0) return false;
    return Number(run("convert", [screenshot, "-format", "%[fx:mean]", "info:"]).out) > 0.05;
  });

  console.log(`Screenshot: ${screenshot}`);
  if (history.value) {
    console.log(`History records (query_history through the bridge): ${history.value.total}`);
  } else {
    console.log(`History count unavailable: ${history.error}`);
  }
  console.log(`Page: ${JSON.stringify(page)}`);
  await endSession();
}

main()
  .catch((error) => {
    console.error(`headless demo: ${error.message}`);
    process.exitCode = 1;
  })
  .finally(async () => {
    for (const cleanup of cleanups.reverse()) await Promise.resolve().then(cleanup).catch(() => {});
    stopAll();
  });
