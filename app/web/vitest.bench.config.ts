import { defineConfig } from "vitest/config";

// The page's pairing benchmark in Debian's Chromium against the built page (dist/).
export default defineConfig({
  test: {
    environment: "node",
    include: ["bench/**/*.bench.ts"],
    testTimeout: 300_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
