import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const dist = fileURLToPath(new URL("../dist/", import.meta.url));

describe("the production build", () => {
  it("yields exactly the seven page files", () => {
    const files = readdirSync(dist, { recursive: true, withFileTypes: true })
      .filter((e) => e.isFile())
      .map((e) => `${e.parentPath.slice(dist.length - 1)}/${e.name}`.replace(/^\/+/, "/"))
      .sort();
    expect(files).toHaveLength(7);
    const patterns = [
      /^\/assets\/brand-icon-[\w-]{8}\.png$/,
      /^\/assets\/index-[\w-]{8}\.css$/,
      /^\/assets\/index-[\w-]{8}\.js$/,
      /^\/index\.html$/,
      /^\/motion\/gsap\.min\.js$/,
      /^\/motion\/v3-motion\.js$/,
      /^\/motion\/v3-preview\.js$/,
    ];
    for (const pattern of patterns)
      expect(
        files.some((f) => pattern.test(f)),
        pattern.source,
      ).toBe(true);
  });

  it("ships the animation engine unchanged", () => {
    const published = readFileSync(fileURLToPath(new URL("../node_modules/gsap/dist/gsap.min.js", import.meta.url)));
    expect(readFileSync(`${dist}motion/gsap.min.js`).equals(published)).toBe(true);
  });

  it("orders the entry document's head and has no inline script", () => {
    const html = readFileSync(`${dist}index.html`, "utf8");
    expect(html).toMatch(/<html lang="zh-CN" data-theme="light">/);
    const head = html.slice(html.indexOf("<head>"), html.indexOf("</head>"));
    const tags = [...head.matchAll(/<(script|meta|title|link)\b[^>]*>/g)].map((m) =>
      m[0].replace(/index-[\w-]{8}/, "index-HASH"),
    );
    expect(tags).toEqual([
      '<script src="/motion/gsap.min.js">',
      '<script src="/motion/v3-motion.js">',
      '<script src="/motion/v3-preview.js">',
      '<meta charset="UTF-8" />',
      '<meta name="viewport" content="width=device-width,initial-scale=1" />',
      "<title>",
      '<script type="module" crossorigin src="/assets/index-HASH.js">',
      '<link rel="stylesheet" crossorigin href="/assets/index-HASH.css">',
    ]);
    expect(
      [...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].every(
        (m) => m[1].trim() === "" && /\ssrc=/.test(m[0]),
      ),
    ).toBe(true);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });
});
