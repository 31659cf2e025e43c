import { defineConfig } from "vitest/config";

// Page tests: real Chromium on the built page. Each file starts its own
// browser and static server; files run one after another so a 2-core machine
// is not oversubscribed.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
