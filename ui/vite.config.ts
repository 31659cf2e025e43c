import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The page is served by the program from an embedded table under its own
// origin, so everything is built into dist/ with absolute /assets/ paths and
// nothing is copied from a public folder. ZORV_UI_OUT names another output
// folder (the program's build puts the page in its own build folder).
export default defineConfig({
  plugins: [react(), tailwindcss()],
  publicDir: false,
  build: {
    outDir: process.env.ZORV_UI_OUT ?? "dist",
    emptyOutDir: true,
    // One script and one style sheet: the program hashes the script for its
    // Content-Security-Policy, and no inline preload helper may be needed.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // Dates in the formatter tables are written for UTC.
    env: { TZ: "UTC" },
  },
});
