// Holds the page's figures from the Chromium run (build/ui-figures.json,
// written by e2e/figures.e2e.ts) against their budgets, prints them and
// fails when one is over or missing. The brotli size is held by sizes.mjs.
import { readFileSync } from "node:fs";

const file = new URL("../../build/ui-figures.json", import.meta.url);
const figures = JSON.parse(readFileSync(file, "utf8"));

const budgets = [
  ["renderMedianMs", 16, "ms", "median time to apply a large snapshot (Overview, Activity, Conflicts)"],
  ["renderP95Ms", 33, "ms", "p95 time to apply a large snapshot"],
  ["renderAllRowsMedianMs", 16, "ms", "median time to apply a large snapshot with every row changed"],
  ["renderAllRowsP95Ms", 33, "ms", "p95 time to apply a large snapshot with every row changed"],
  ["heapGrowthBytes", 5 * 1024 * 1024, "B", "JS heap growth from 1,000 to 10,000 transfer/progress events"],
];

let failed = false;
for (const [key, budget, unit, what] of budgets) {
  const value = figures[key];
  const ok = typeof value === "number" && value <= budget;
  failed ||= !ok;
  const shown = typeof value === "number" ? (unit === "ms" ? value.toFixed(1) : String(Math.round(value))) : "missing";
  console.log(`  ${ok ? "ok  " : "OVER"} ${what}: ${shown} ${unit} (budget ${budget} ${unit})`);
}
if (failed) {
  console.error("the page is over a budget");
  process.exit(1);
}
