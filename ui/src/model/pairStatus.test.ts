import { describe, expect, it } from "vitest";
import { pairConfig, pairView, progress, snapshot, status } from "../test/build";
import {
  chipText,
  chipTitle,
  movedBytes,
  pairStatus,
  progressFolder,
  progressFraction,
  progressHeadline,
  progressShortText,
  showsProgress,
  type PairStatus,
} from "./pairStatus";
import type { PairView, Progress } from "./types";

const now = 1_700_000_000_000;
const hour = 3_600_000;
const A = pairConfig("a", "/home/ann/Alpha");
const B = pairConfig("b", "/home/ann/Beta");

function statusOf(views: PairView[], pair = A, p: Progress | null = null, pairs = [A, B]): PairStatus {
  return pairStatus(pair, snapshot({ pairs, status: status(views) }), p, now);
}

describe("showsProgress", () => {
  it.each([
    ["none", null, false],
    ["4 items, 1000 ms old", progress({ total: 4, startedAt: now - 1000 }), false],
    ["4 items, exactly 1500 ms old", progress({ total: 4, startedAt: now - 1500 }), false],
    ["4 items, 1501 ms old", progress({ total: 4, startedAt: now - 1501 }), true],
    ["5 items at once", progress({ total: 5, startedAt: now }), true],
    ["total 0, long ago", progress({ total: 0, startedAt: now - hour }), false],
  ])("%s: %s", (_name, p, shown) => {
    expect(showsProgress(p, now)).toBe(shown);
  });
});

describe("bytes and fraction", () => {
  it("counts bytes in flight as moved, never above the total", () => {
    const p = progress({ bytesTotal: 1000, bytesDone: 400, bytesMoving: 700, done: 1, total: 4 });
    expect(movedBytes(p)).toBe(1000);
    expect(progressFraction(p)).toBe(1);
    expect(progressFraction({ ...p, phase: "folders" })).toBe(0.25);
  });

  it.each([
    [progress({ phase: "checking", done: 3, total: 4 }), 0.75],
    [progress({ done: 0, total: 0 }), 0],
  ])("falls back to items without bytes: %#", (p, f) => {
    expect(progressFraction(p)).toBe(f);
  });
});

describe("progress texts", () => {
  it.each([
    [{ phase: "checking" as const, done: 2, total: 9 }, "Checking 2 of 9", "Checking files: 2 of 9"],
    [{ phase: "folders" as const, done: 2, total: 9 }, "Creating folders 2 of 9", "Creating folders: 2 of 9"],
    [{ done: 1, total: 3, uploads: 3 }, "Uploading 1 of 3", "Uploading 1 of 3 files"],
    [{ done: 1, total: 3, downloads: 3 }, "Downloading 1 of 3", "Downloading 1 of 3 files"],
    [{ done: 1, total: 3, uploads: 2, downloads: 1 }, "Syncing 1 of 3", "Syncing 1 of 3 changes"],
    [{ done: 0, total: 1, uploads: 1 }, "Uploading 0 of 1", "Uploading 0 of 1 file"],
    [{ done: 0, total: 1, uploads: 0, downloads: 0 }, "Syncing 0 of 1", "Syncing 0 of 1 change"],
    [{ done: 7, total: 5 }, "Syncing 5 of 5", "Syncing 5 of 5 changes"],
    [{ done: 10, total: 1234 }, "Syncing 10 of 1,234", "Syncing 10 of 1,234 changes"],
  ])("%j: %s / %s", (over, short, headline) => {
    const p = progress(over);
    expect(progressShortText(p)).toBe(short);
    expect(progressHeadline(p)).toBe(headline);
  });

  it("puts the folder before the colon or at the end", () => {
    expect(progressHeadline(progress({ phase: "checking", done: 1, total: 2 }), "Beta")).toBe(
      "Checking files in Beta: 1 of 2",
    );
    expect(progressHeadline(progress({ done: 1, total: 2, uploads: 2 }), "Beta")).toBe("Uploading 1 of 2 files in Beta");
  });

  it.each([
    ["one pair", [A], "a", undefined],
    ["two pairs", [A, B], "b", "Beta"],
    ["pair no longer configured", [A, B], "gone", undefined],
  ])("progressFolder with %s", (_name, pairs, pair, folder) => {
    expect(progressFolder(snapshot({ pairs }), progress({ pair }))).toBe(folder);
  });
});

describe("pairStatus", () => {
  const shown = progress({ pair: "a", done: 3, total: 12, uploads: 12, bytesTotal: 1000, bytesDone: 410 });

  it.each<[string, PairStatus, PairStatus]>([
    ["no status", pairStatus(A, snapshot({ pairs: [A] }), shown, now), { tone: "waiting", text: "Starting…" }],
    ["not in the status yet", statusOf([pairView("b")]), { tone: "waiting", text: "Starting…" }],
    [
      "idle with its progress",
      statusOf([pairView("a")], A, shown),
      { tone: "syncing", text: "Uploading 3 of 12", fraction: 0.41 },
    ],
    ["paused with its progress", statusOf([pairView("a", { state: "paused" })], A, shown), { tone: "paused", text: "Paused" }],
    [
      "attention with its progress",
      statusOf([pairView("a", { state: "attention", lastSync: now })], A, shown),
      { tone: "attention", text: "Needs attention" },
    ],
    [
      "4 items, 1000 ms old: not shown",
      statusOf([pairView("a")], A, progress({ total: 4, startedAt: now - 1000 })),
      { tone: "idle", text: "Up to date" },
    ],
    ["syncing without progress", statusOf([pairView("a", { state: "syncing" })]), { tone: "syncing", text: "Syncing…" }],
    [
      "waiting while another syncs",
      statusOf([pairView("a", { state: "syncing" }), pairView("b", { state: "waiting" })], B),
      { tone: "waiting", text: "Waiting for Alpha" },
    ],
    [
      "waiting, nothing syncing",
      statusOf([pairView("a"), pairView("b", { state: "waiting" })], B),
      { tone: "waiting", text: "Waiting to sync" },
    ],
    [
      "waiting, another's progress shown",
      statusOf([pairView("a"), pairView("b", { state: "waiting" })], B, shown),
      { tone: "waiting", text: "Waiting for Alpha" },
    ],
    [
      "waiting, syncing pair not configured",
      statusOf([pairView("x", { state: "syncing" }), pairView("b", { state: "waiting" })], B, shown),
      { tone: "waiting", text: "Waiting to sync" },
    ],
    [
      "idle with conflicts and problems",
      statusOf([pairView("a", { conflicts: 1, problems: 3, lastSync: now - 5 * 60_000 })]),
      { tone: "attention", text: "1 conflict", detail: "synced 5 min ago" },
    ],
    [
      "idle with one problem",
      statusOf([pairView("a", { problems: 1 })]),
      { tone: "attention", text: "1 item can't sync" },
    ],
    ["idle with two problems", statusOf([pairView("a", { problems: 2 })]), { tone: "attention", text: "2 items can't sync" }],
    [
      "offline, synced 3 h ago",
      statusOf([pairView("a", { state: "offline", lastSync: now - 3 * hour })]),
      { tone: "offline", text: "Offline", detail: "synced 3 h ago" },
    ],
    ["offline, never synced", statusOf([pairView("a", { state: "offline" })]), { tone: "offline", text: "Offline" }],
  ])("%s", (_name, got, want) => {
    expect(got).toEqual(want);
  });

  it("writes the chip and its tooltip from the detail", () => {
    const offline: PairStatus = { tone: "offline", text: "Offline", detail: "synced 3 h ago" };
    expect([chipText(offline, true), chipTitle(offline, true)]).toEqual(["Offline · synced 3 h ago", undefined]);
    expect([chipText(offline, false), chipTitle(offline, false)]).toEqual(["Offline", "Synced 3 h ago"]);
    expect(chipTitle({ tone: "offline", text: "Offline" }, false)).toBeUndefined();
    expect(chipText({ tone: "syncing", text: "Uploading 3 of 12", fraction: 0.999 }, true)).toBe("Uploading 3 of 12 · 99%");
  });
});
