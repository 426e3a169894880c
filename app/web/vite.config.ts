import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { createLogger, type Plugin } from "vite";
import { defineConfig } from "vitest/config";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// The three classic scripts are loaded by the entry document before the module, under fixed
// names; the animation engine is the published file, byte for byte.
const motionScripts: Record<string, string> = {
  "motion/gsap.min.js": here("node_modules/gsap/dist/gsap.min.js"),
  "motion/v3-motion.js": here("src/motion/v3-motion.js"),
  "motion/v3-preview.js": here("src/motion/v3-preview.js"),
};

function pageAssets(): Plugin {
  return {
    name: "quill-nest-page-assets",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const file = motionScripts[(req.url ?? "").split("?")[0].replace(/^\//, "")];
        if (!file) return next();
        res.setHeader("Content-Type", "text/javascript; charset=utf-8");
        res.end(readFileSync(file));
      });
    },
    generateBundle() {
      for (const [fileName, file] of Object.entries(motionScripts)) {
        this.emitFile({ type: "asset", fileName, source: readFileSync(file) });
      }
      // The brand mark is served beside the page code under a content-hashed name.
      this.emitFile({ type: "asset", name: "brand-icon.png", source: readFileSync(here("src/assets/brand-icon.png")) });
    },
  };
}

// The labels the page shares with the back end and the pairing service, as the module
// "virtual:build-constants". The build of the program hands over its own values file
// (QN_BUILD_CONSTANTS_FILE); a page built alone takes the development values.
const pageConstants: Record<string, number> = {
  requestLabel: 26,
  rpcKeyLabel: 26,
  pairingContextLabel: 26,
  joinLabel: 7,
  vaultText: 24,
  vaultPurpose: 11,
};
export function readPageConstants(
  file = process.env.QN_BUILD_CONSTANTS_FILE || here("../../config/build-constants.json"),
): Record<string, string> {
  const values = JSON.parse(readFileSync(file, "utf8")) as Record<string, unknown>;
  const out: Record<string, string> = {};
  for (const [key, length] of Object.entries(pageConstants)) {
    const value = values[key];
    if (typeof value !== "string" || value.length !== length || !/^[ -~]+$/.test(value))
      throw new Error(`${file}: ${key} must be ${length} printable ASCII characters`);
    out[key] = value;
  }
  return out;
}

function buildConstants(): Plugin {
  const id = "virtual:build-constants";
  return {
    name: "quill-nest-build-constants",
    resolveId: (source) => (source === id ? "\0" + id : null),
    load: (resolved) =>
      resolved === "\0" + id
        ? Object.entries(readPageConstants())
            .map(([key, value]) => `export const ${key} = ${JSON.stringify(value)};`)
            .join("\n")
        : null,
  };
}

// The entry document's classic scripts are meant to stay unbundled; Vite's note about them is noise.
const logger = createLogger();
const warn = logger.warn.bind(logger);
logger.warn = (message, options) => {
  if (!/can't be bundled without type="module"/.test(message)) warn(message, options);
};

export default defineConfig({
  customLogger: logger,
  plugins: [react(), pageAssets(), buildConstants()],
  publicDir: false,
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: "es2022",
    rollupOptions: {
      output: {
        // The stylesheet is named after the entry like the module script.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
    // A loaded CI machine can take seconds over one panel test; fake clocks keep them exact.
    testTimeout: 30_000,
  },
});
