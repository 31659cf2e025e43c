import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";

// Page tests: real Chromium on the built page. Each file starts its own
// browser and static server. The files run two or more at a time (a browser
// spends much of a test waiting on the page), but for the figures: with
// ZORV_E2E_FIGURES=1 only they run, alone, so that nothing else shares the
// machine while they are measured.
const figures = process.env.ZORV_E2E_FIGURES === "1";

export default defineConfig({
  test: {
    environment: "node",
    include: figures ? ["e2e/figures.e2e.ts"] : ["e2e/**/*.e2e.ts"],
    exclude: figures ? [] : ["e2e/figures.e2e.ts"],
    fileParallelism: !figures,
    maxWorkers: figures ? 1 : Math.max(2, Math.min(4, Math.floor(availableParallelism() / 2))),
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
