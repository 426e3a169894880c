// @vitest-environment node
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { brotliDecompressSync } from "node:zlib";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

const script = new URL("../scripts/embed.mjs", import.meta.url).pathname;

const files: Record<string, string> = {
  "index.html": "<!doctype html><title>Quill Nest</title>",
  "assets/index-AbC_12-x.js": "console.log('page');".repeat(50),
  "assets/index-Zy9_x.css": "body{margin:0}",
  "motion/gsap.min.js": "/* engine */",
  "motion/v3-motion.js": "/* motion */",
  "motion/v3-preview.js": "/* preview */",
  "assets/brand-icon-Q1w2E3r4.png": "\x89PNG fake",
};

let dir: string;
beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), "qn-embed-"));
});
afterEach(() => rmSync(dir, { recursive: true, force: true }));

function writeDist(entries: Record<string, string>) {
  for (const [path, content] of Object.entries(entries)) {
    mkdirSync(join(dir, "dist", path, ".."), { recursive: true });
    writeFileSync(join(dir, "dist", path), content, "latin1");
  }
}

function embed(): { status: number; stderr: string } {
  try {
    execFileSync(process.execPath, [script, join(dir, "dist"), join(dir, "out", "assets.cpp")], { stdio: "pipe" });
    return { status: 0, stderr: "" };
  } catch (error) {
    const e = error as { status: number; stderr: Buffer };
    return { status: e.status, stderr: e.stderr.toString() };
  }
}

// Reads the generated table back: path, type, decompressed bytes and the recorded length.
function parse(source: string) {
  const arrays = new Map<string, Buffer>();
  for (const m of source.matchAll(/const unsigned char (k\d+)\[\] = \{([^}]*)\};/g)) {
    arrays.set(
      m[1],
      Buffer.from(
        m[2]
          .split(",")
          .map((s) => s.trim())
          .filter(Boolean)
          .map((s) => Number(s)),
      ),
    );
  }
  return [...source.matchAll(/\{"([^"]+)", "([^"]+)", (k\d+), sizeof\(\3\), (\d+)\}/g)].map((m) => ({
    path: m[1],
    mime: m[2],
    bytes: brotliDecompressSync(arrays.get(m[3])!),
    originalSize: Number(m[4]),
  }));
}

describe("the embed step", () => {
  it("writes the seven files brotli-compressed, sorted by path, with their types", () => {
    writeDist(files);
    expect(embed().status).toBe(0);
    const source = readFileSync(join(dir, "out", "assets.cpp"), "utf8");
    const table = parse(source);
    expect(table.map((e) => [e.path, e.mime])).toEqual([
      ["/assets/brand-icon-Q1w2E3r4.png", "image/png"],
      ["/assets/index-AbC_12-x.js", "text/javascript"],
      ["/assets/index-Zy9_x.css", "text/css"],
      ["/index.html", "text/html"],
      ["/motion/gsap.min.js", "text/javascript"],
      ["/motion/v3-motion.js", "text/javascript"],
      ["/motion/v3-preview.js", "text/javascript"],
    ]);
    for (const entry of table) {
      const original = Buffer.from(files[entry.path.slice(1)], "latin1");
      expect(entry.bytes.equals(original)).toBe(true);
      expect(entry.originalSize).toBe(original.length);
    }
    expect(source).toContain("const std::size_t kEntryCount = 7;");
  });

  it("leaves an unchanged output untouched", () => {
    writeDist(files);
    embed();
    const out = join(dir, "out", "assets.cpp");
    const written = statSync(out).mtimeMs;
    embed();
    expect(statSync(out).mtimeMs).toBe(written);
  });

  it.each([
    ["an extra file", { ...files, "assets/extra-123.js": "x" }, "unexpected file"],
    [
      "a missing file",
      Object.fromEntries(Object.entries(files).filter(([p]) => p !== "motion/v3-preview.js")),
      "lacks",
    ],
    ["a second stylesheet", { ...files, "assets/index-Other.css": "a{}" }, "unexpected file"],
  ])("refuses a build with %s", (_name, entries, message) => {
    writeDist(entries);
    const result = embed();
    expect(result.status).not.toBe(0);
    expect(result.stderr).toContain(message);
  });

  it("compiles as C++20 when a compiler is present", () => {
    let compiler = "";
    try {
      execFileSync("g++", ["--version"], { stdio: "ignore" });
      compiler = "g++";
    } catch {
      return;
    }
    writeDist(files);
    embed();
    execFileSync(compiler, [
      "-std=c++20",
      "-Wall",
      "-Wextra",
      "-Werror",
      "-fsyntax-only",
      join(dir, "out", "assets.cpp"),
    ]);
  });
});
