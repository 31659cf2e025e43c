import { describe, expect, it } from "vitest";
import { progress } from "../test/build";
import {
  RateWindow,
  itemRateText,
  itemWeight,
  nextTransfer,
  passDetail,
  passIcon,
  speedText,
  type TransferSample,
} from "./transfer";
import type { Progress, TransferProgress } from "./types";

const file = (done: number, rel = "big.iso", total = 10_000_000): TransferProgress => ({
  pair: "a",
  rel,
  upload: true,
  done,
  total,
});

describe("transfer speed", () => {
  const sample = (done: number, at: number, speed: number, key = "a/big.iso"): TransferSample => ({ key, done, at, speed });

  it.each<[string, TransferSample | null, TransferProgress | null, number, number | null]>([
    ["first reading of a file", null, file(5), 1000, 0],
    ["500 ms later, 1,000,000 more, no speed yet", sample(0, 1000, 0), file(1_000_000), 1500, 2_000_000],
    ["500 ms later with a speed", sample(0, 1000, 1_000_000), file(1_000_000), 1500, 0.7 * 1_000_000 + 600_000],
    ["200 ms later, 1,000,000 more", sample(0, 1000, 0), file(1_000_000), 1200, 5_000_000],
    ["another file", sample(0, 1000, 4_000_000), file(1_000_000, "other.iso"), 1500, 0],
    ["same instant", sample(0, 1000, 4_000_000), file(1_000_000), 1000, 0],
    ["done went back", sample(500_000, 1000, 0), file(0), 1500, -1_000_000],
    ["done reached the total", sample(0, 1000, 0), file(10_000_000), 1500, null],
    ["empty file", null, file(0, "empty", 0), 1500, null],
    ["no transfer", sample(0, 1000, 0), null, 1500, null],
  ])("%s", (_name, last, payload, now, speed) => {
    const step = nextTransfer(last, payload, now);
    if (speed === null) {
      expect(step).toEqual({ transfer: null, sample: null });
    } else {
      expect(step.transfer).toEqual({ ...payload, speed });
      expect(step.sample).toEqual({ key: `a/${payload!.rel}`, done: payload!.done, at: now, speed });
    }
  });

  it("mixes the third reading with the second's speed", () => {
    let step = nextTransfer(null, file(0), 0);
    step = nextTransfer(step.sample, file(1_000_000), 200);
    step = nextTransfer(step.sample, file(1_500_000), 400);
    expect(step.transfer?.speed).toBe(0.7 * 5_000_000 + 0.3 * 2_500_000);
  });
});

describe("rate texts", () => {
  it.each([
    [9.96, false, "10.0 files/s"],
    [10.4, false, "10 files/s"],
    [0.18, false, "0.2 files/s"],
    [2, true, "2.0 folders/s"],
  ])("item rate %d (folders %s) reads %s", (rate, folders, text) => {
    expect(itemRateText(rate, folders)).toBe(text);
  });

  it.each([
    [733.4, "733 B/s"],
    [1536, "1.5 KB/s"],
  ])("byte rate %d reads %s", (rate, text) => {
    expect(speedText(rate)).toBe(text);
  });

  it.each<[Partial<Progress>, string]>([
    [{ phase: "checking" }, "refresh-cw"],
    [{ phase: "folders" }, "folder-plus"],
    [{ total: 3, downloads: 3 }, "arrow-down"],
    [{ total: 3, downloads: 2, uploads: 1 }, "arrow-up"],
    [{ total: 3, uploads: 3 }, "arrow-up"],
  ])("%j shows %s", (over, icon) => {
    expect(passIcon(progress(over))).toBe(icon);
  });
});

describe("pass estimate", () => {
  const s = 1000;

  it("weighs finished items and moved bytes together", () => {
    const small = new RateWindow().observe(progress({ total: 10, bytesTotal: 10 }), 0);
    expect(small.workTotal).toBe(5_242_890);
    const large = new RateWindow().observe(progress({ total: 1, bytesTotal: 100 * 1_048_576 }), 0);
    expect(large.workTotal).toBe(105_381_888);
  });

  it.each<[string, Partial<Progress>, number, string]>([
    ["under 3 s, syncing, no bytes", { done: 4, total: 10 }, 2 * s, "Starting…"],
    ["nothing done or moved", { done: 0, total: 10, bytesTotal: 100 }, 20 * s, "0 B of 100 B"],
    ["settled, items only", { done: 5, total: 10 }, 10 * s, "0.5 files/s · less than a minute left"],
    [
      "one large file",
      { done: 0, total: 1, uploads: 1, bytesTotal: 100 * 1_048_576, bytesDone: 25 * 1_048_576 },
      10 * s,
      "25 MB of 100 MB · 2.5 MB/s · less than a minute left",
    ],
    [
      "folders",
      { phase: "folders", done: 20, total: 100, bytesTotal: 5 * 1_048_576, bytesDone: 1 },
      10 * s,
      "Making the folders first, then the files go in. 2.0 folders/s · less than a minute left for the folders · then 5.0 MB of files",
    ],
    ["checking, early", { phase: "checking", done: 1, total: 50 }, 1 * s, "Comparing this computer's files with Zorv."],
  ])("%s", (_name, over, now, detail) => {
    const p = progress(over);
    expect(passDetail(p, new RateWindow().observe(p, now))).toBe(detail);
  });

  it("counts only folders in the folders phase", () => {
    const e = new RateWindow().observe(progress({ phase: "folders", done: 20, total: 100, bytesTotal: 999, bytesDone: 999 }), 10 * s);
    expect([e.fraction, e.moved, e.workTotal]).toEqual([0.2, 0, 100 * itemWeight]);
  });

  /** Draws once a second from `from` to `to` (inclusive) with one more item done each second. */
  function drawSeconds(w: RateWindow, from: number, to: number, doneAt: (t: number) => number) {
    let last = w.observe(progress({ done: doneAt(from), total: 1000 }), from * s);
    for (let t = from + 1; t <= to; t++) last = w.observe(progress({ done: doneAt(t), total: 1000 }), t * s);
    return last;
  }

  it("uses the average since the pass began for the window's first 10 s, then the window's rate", () => {
    const w = new RateWindow();
    const early = drawSeconds(w, 100, 109, (t) => t - 90);
    expect(early.workRate).toBeCloseTo((19 * itemWeight) / 109, 6);
    expect(passDetail(progress({ done: 19, total: 1000 }), early)).toBe("0.2 files/s · about 1 h 34 min left");
    const later = w.observe(progress({ done: 20, total: 1000 }), 110 * s);
    expect(later.workRate).toBeCloseTo(itemWeight, 6);
    expect(passDetail(progress({ done: 20, total: 1000 }), later)).toBe("0.2 files/s · about 16 min left");
  });

  it("never holds more than 61 samples, and trims on drawings that take none", () => {
    const w = new RateWindow();
    drawSeconds(w, 0, 200, (t) => t);
    expect(w.size).toBe(61);
    w.observe(progress({ done: 200, total: 1000 }), 200 * s + 500);
    expect(w.size).toBe(60);
  });

  it("keeps the sample before a long gap until the next one pushes it out", () => {
    const w = new RateWindow();
    drawSeconds(w, 0, 20, (t) => t);
    const gap = w.observe(progress({ done: 100, total: 1000 }), 90 * s);
    expect(w.size).toBe(2);
    expect(gap.workRate).toBeCloseTo(((100 - 20) * itemWeight) / 70, 6);
    const after = w.observe(progress({ done: 101, total: 1000 }), 91 * s);
    expect(w.size).toBe(2);
    expect(after.workRate).toBeCloseTo((101 * itemWeight) / 91, 6);
  });

  it("starts afresh on a new pass", () => {
    const w = new RateWindow();
    drawSeconds(w, 0, 30, (t) => t);
    w.observe(progress({ done: 1, total: 1000, startedAt: 29 * s }), 31 * s);
    expect(w.size).toBe(1);
  });
});
