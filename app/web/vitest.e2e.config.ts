import { defineConfig } from "vitest/config";

// End-to-end runs drive Debian's Chromium against the built page (dist/), one browser per file.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
