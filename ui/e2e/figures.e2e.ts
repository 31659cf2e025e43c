// Figures, printed and written to build/ui-figures.json for
// scripts/check-figures.mjs to hold against their budgets; nothing here
// asserts a time. The program's own window is measured on its side.
//
// - the loader's first paint (median of 5 fresh contexts; no budget here);
// - applying a large snapshot (10 pairs, 50 activities, 200 conflicts, 200
//   problems) on the Overview, Activity and Conflicts: from the event to the
//   committed, laid-out page;
// - the JS heap after GC following 1,000 and 10,000 "transfer"/"progress" events.

import { mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, it } from "vitest";
import { usePages } from "./common";
import type { TestPage } from "./harness";
import { goTo, signedIn, snap, status, type Json } from "./screens";

const open = usePages();
const figuresFile = fileURLToPath(new URL("../../build/ui-figures.json", import.meta.url));
const figures: Record<string, number> = {};

afterAll(() => {
  mkdirSync(dirname(figuresFile), { recursive: true });
  writeFileSync(figuresFile, `${JSON.stringify(figures, null, 2)}\n`);
});

const quantile = (sorted: number[], q: number) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)]!;

it("prints the time to the loader's first paint", async () => {
  const paints: number[] = [];
  for (let i = 0; i < 5; i++) {
    const p = await open({ answers: { snapshot: { never: true } } });
    await p.page.getByRole("img", { name: "Loading" }).waitFor();
    await p.page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0);
    paints.push(await p.page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]!.startTime));
  }
  paints.sort((a, b) => a - b);
  figures.loaderFirstPaintMs = paints[2]!;
  console.log(`first paint of the loader in Chromium: median ${paints[2]!.toFixed(0)} ms (of ${paints.map((n) => n.toFixed(0)).join(", ")})`);
});

/**
 * A snapshot at the engine's caps. `variant` changes every row's text but no
 * row's identity; `line` changes only the user name and the status line.
 */
function large(variant: string, now: number, line: string): Json {
  const pairs = Array.from({ length: 10 }, (_, i) => ({
    id: `${i}`.padStart(16, "0"),
    localPath: `/home/ann/Folder ${i} ${variant}`,
    remotePath: `/Folder ${i}`,
    mode: i % 3 === 0 ? "backup" : "two-way",
    firstSync: "merge",
    paused: false,
  }));
  const pair = (i: number) => pairs[i % 10]!.id;
  return snap(signedIn, {
    // Shown on every view (the side bar's account), so each apply changes the page.
    username: `ann ${line}`,
    pairs,
    status: status({
      state: "attention",
      detail: `Attention ${line}`,
      pairs: pairs.map((c, i) => ({ ...c, hold: i === 0 ? { kind: "deletes", count: 300 } : null, state: "idle", lastSync: now - i * 60_000, conflicts: 20, problems: 20 })),
      conflicts: Array.from({ length: 200 }, (_, i) => ({ pair: pair(i), rel: `Reports/${i % 7}/file ${i}.xlsx`, conflictId: `c${i}` })),
      problems: Array.from({ length: 200 }, (_, i) => ({ pair: pair(i), rel: `notes/${i}.txt`, reason: `still being written ${variant}` })),
      activity: Array.from({ length: 50 }, (_, i) => ({
        at: now - i * 1000,
        pair: pair(i),
        rel: `Photos/2024/${i}.jpg`,
        kind: ["up", "down", "move", "trash"][i % 4],
        text: `Uploaded changes ${variant}`,
      })),
    }),
    progress: null,
  });
}

/** Applies the two snapshots in turn `rounds` times; each time in ms from the event to the committed, laid-out page. */
async function applyTimes(p: TestPage, rounds: number): Promise<number[]> {
  return p.page.evaluate(async (n) => {
    const root = document.getElementById("root")!;
    const { a, b } = (window as unknown as { __large: { a: unknown; b: unknown } }).__large;
    const channel = new MessageChannel();
    const settle = () =>
      new Promise<void>((resolve) => {
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      });
    const times: number[] = [];
    for (let i = 0; i < n; i++) {
      const committed = new Promise<number>((resolve) => {
        const watch = new MutationObserver(() => {
          watch.disconnect();
          void document.body.offsetHeight;
          resolve(performance.now());
        });
        watch.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      const start = performance.now();
      window.__fake.emit("snapshot", i % 2 === 0 ? b : a);
      times.push((await committed) - start);
      await settle();
    }
    return times;
  }, rounds);
}

const runs = 60;
const trials = 3;

// The machine may be busy with other work, which only ever adds time: each
// view is measured in three trials of 60 applies, and the trial with the
// lowest p95 stands for the view. Every trial is printed.
it.each([
  ["a fresh copy, a new status line", ""],
  ["every row's text changed", "AllRows"],
])("prints the time to apply a large snapshot (%s) on the Overview, Activity and Conflicts", async (what, suffix) => {
  const now = Date.now();
  const a = large("a", now, "a");
  const b = suffix ? large("b", now, "b") : large("a", now, "b");
  const p = await open({ answers: { snapshot: { reply: a } } });
  await p.page.getByText("200 items can't sync").waitFor();
  await p.page.evaluate((both) => ((window as unknown as { __large: unknown }).__large = both), { a, b });
  const all: number[] = [];
  for (const view of ["Overview", "Activity", "Conflicts"]) {
    if (view !== "Overview") await goTo(p, view);
    // Warm-up: the first applies on a view also compile its code.
    await applyTimes(p, 20);
    let best: number[] | null = null;
    const shown: string[] = [];
    for (let t = 0; t < trials; t++) {
      const times = (await applyTimes(p, runs)).sort((x, y) => x - y);
      shown.push(`${quantile(times, 0.5).toFixed(1)}/${quantile(times, 0.95).toFixed(1)}`);
      if (!best || quantile(times, 0.95) < quantile(best, 0.95)) best = times;
    }
    all.push(...best!);
    const key = `${view.toLowerCase()}Render${suffix}`;
    figures[`${key}MedianMs`] = quantile(best!, 0.5);
    figures[`${key}P95Ms`] = quantile(best!, 0.95);
    console.log(
      `applying a large snapshot (${what}) on ${view}: median ${quantile(best!, 0.5).toFixed(1)} ms, p95 ${quantile(best!, 0.95).toFixed(1)} ms (best of ${trials} trials of ${runs}; median/p95 per trial ${shown.join(", ")} ms)`,
    );
  }
  all.sort((x, y) => x - y);
  figures[`render${suffix}MedianMs`] = quantile(all, 0.5);
  figures[`render${suffix}P95Ms`] = quantile(all, 0.95);
});

it("prints the JS heap after 1,000 and 10,000 transfer and progress events", async () => {
  const p = await open({ answers: { snapshot: { reply: signedIn } } });
  await p.page.getByText("Uploading 3 of 12 files in Photos").first().waitFor();
  const cdp = await p.context.newCDPSession(p.page);
  await cdp.send("Performance.enable");
  const heapAfterGc = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { metrics } = await cdp.send("Performance.getMetrics");
    return metrics.find((m) => m.name === "JSHeapUsedSize")!.value;
  };
  /** Sends events `from` to `to`, each drawn before the next. */
  const send = (from: number, to: number) =>
    p.page.evaluate(
      async ([start, end]) => {
        const channel = new MessageChannel();
        const settle = () =>
          new Promise<void>((resolve) => {
            channel.port1.onmessage = () => resolve();
            channel.port2.postMessage(0);
          });
        const total = 104857600;
        for (let i = start as number; i < (end as number); i++) {
          if (i % 2 === 0) {
            // A new file every 100 transfers, so the speed sample changes key too.
            const file = Math.floor(i / 200);
            window.__fake.emit("transfer", { pair: "8192a3b4c5d6e7f8", rel: `Photos/${file}.mov`, upload: true, done: (i % 200) * 4096 + 1, total: 20971520 });
          } else {
            window.__fake.emit("progress", {
              pair: "8192a3b4c5d6e7f8",
              phase: "syncing",
              done: Math.floor(i / 100),
              total: 12000,
              bytesDone: i * 1000,
              bytesTotal: total,
              bytesMoving: 1048576,
              uploads: 12000,
              downloads: 0,
              startedAt: Date.now() - 60_000 - i,
            });
          }
          await settle();
        }
      },
      [from, to] as const,
    );
  await send(0, 1000);
  const after1k = await heapAfterGc();
  await send(1000, 10_000);
  const after10k = await heapAfterGc();
  figures.heapAfter1kEventsBytes = after1k;
  figures.heapAfter10kEventsBytes = after10k;
  figures.heapGrowthBytes = after10k - after1k;
  const mb = (n: number) => (n / 1_048_576).toFixed(2);
  console.log(`JS heap after GC: ${mb(after1k)} MB after 1,000 events, ${mb(after10k)} MB after 10,000 (${mb(after10k - after1k)} MB more)`);
});
