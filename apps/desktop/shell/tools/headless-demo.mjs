// Shows Quill Nest working on a machine without a display. Run it inside the project's private
// desktop session:
//
//   scripts/desktop-session.sh node apps/desktop/shell/tools/headless-demo.mjs <quill-nest> [screenshot.png]
//
// First the program runs under WebKitWebDriver, so that the history count can be read through
// the page's own bridge: two sample texts are copied with xclip and counted. Then it runs as a
// user starts it: Super+Shift+V opens the panel, a screenshot of the panel window is saved,
// and the menu's quit action ends it. It prints the screenshot's path and the count, and stops
// exactly the processes it started.
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:net";
import { resolve } from "node:path";

const [app, shot = "quill-nest-screenshot.png"] = process.argv.slice(2);
if (!app) {
  console.error("usage: headless-demo.mjs <quill-nest> [screenshot.png]");
  process.exit(2);
}
const screenshot = resolve(shot);
const started = [];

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

async function main() {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = start("WebKitWebDriver", [`--port=${port}`]);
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
  const invoke = (command, args) =>
    call("POST", `${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
               window.__QUILL_NEST__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
                 .then((value) => done({ value }), (error) => done({ error: String(error) }));`,
      args: [],
    });
  const count = async () => {
    const answer = await invoke("query_history", { query: { text: "", filter: "all", limit: 50 } });
    return answer;
  };

  // Two copies, each owned by an xclip that serves it until the next copy takes over.
  for (const text of ["Quill Nest 示例文字一：本地剪贴板历史", "Quill Nest sample text two: copied with xclip"]) {
    const before = await count();
    const xclip = start("xclip", ["-quiet", "-selection", "clipboard"], { stdio: ["pipe", "ignore", "ignore"] });
    xclip.stdin.end(text);
    if (before.value) {
      await waitFor("the copy to be recorded", async () => ((await count()).value?.total ?? 0) > before.value.total, 10000).catch(
        () => {},
      );
    }
  }

  const history = await count();
  // Closing the session ends the driven program like its quit item; wait for it to be gone.
  const driven = run("pgrep", ["-P", String(driver.pid)]).out.split("\n").filter(Boolean);
  await call("DELETE", session);
  await waitFor("the driven program to end", () => driven.every((p) => run("kill", ["-0", p]).status !== 0), 10000).catch(() => {});

  // The program as a user starts it; the panel opens with the shortcut once the setup step has
  // registered it.
  const program = start(resolve(app), ["--background"]);
  const window = await waitFor("the panel window", () => {
    const candidates = run("xdotool", ["search", "--all", "--pid", String(program.pid), "--name", "^Quill Nest$"]).out.split("\n");
    // The status icon carries the title too; the panel is the window of class quill-nest.
    return candidates.find((id) => id && run("xprop", ["-id", id, "WM_CLASS"]).out.includes('"quill-nest"')) || null;
  });
  const mapped = () => run("xwininfo", ["-id", window]).out.includes("Map State: IsViewable");
  await waitFor("the panel to open", async () => {
    run("xdotool", ["key", "--clearmodifiers", "super+shift+v"]);
    return waitFor("mapped", mapped, 3000).catch(() => false);
  });
  // The page draws its first frame after the window is mapped: wait until it is not blank.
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
  run("gdbus", ["call", "--session", "--dest", "com.quillnest.desktop", "--object-path", "/com/quillnest/desktop",
    "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"]);
  await waitFor("Quill Nest to quit", () => program.exitCode !== null, 10000);
}

main()
  .catch((error) => {
    console.error(`headless demo: ${error.message}`);
    process.exitCode = 1;
  })
  .finally(stopAll);
