// The speed of the current transfer and the time-left estimate of a pass.
// Pure: times come in as arguments.

import { formatDuration, formatSize } from "./format";
import { movedBytes, progressFraction } from "./pairStatus";
import type { Progress, Transfer, TransferProgress } from "./types";

/** The last "transfer" reading: which file, how far, when (monotonic ms), how fast. */
export interface TransferSample {
  key: string;
  done: number;
  at: number;
  speed: number;
}

export interface TransferStep {
  transfer: Transfer | null;
  sample: TransferSample | null;
}

/**
 * Applies one "transfer" event at monotonic time `now`. A finished, empty or
 * absent transfer clears everything. The speed is the instant rate since the
 * last reading of the same file, smoothed 0.7/0.3 once a speed is known; the
 * first reading of a file has speed 0. Nothing decays between events.
 */
export function nextTransfer(
  last: TransferSample | null,
  payload: TransferProgress | null,
  now: number,
): TransferStep {
  if (!payload || payload.done >= payload.total) return { transfer: null, sample: null };
  const key = `${payload.pair}/${payload.rel}`;
  let speed = 0;
  if (last && last.key === key && now > last.at) {
    const instant = ((payload.done - last.done) * 1000) / (now - last.at);
    speed = last.speed !== 0 ? last.speed * 0.7 + instant * 0.3 : instant;
  }
  return { transfer: { ...payload, speed }, sample: { key, done: payload.done, at: now, speed } };
}

/** The work one finished item counts for, on top of the bytes it moved. */
export const itemWeight = 524_288;

interface WorkSample {
  at: number;
  work: number;
}

export interface PassEstimate {
  elapsed: number;
  folders: boolean;
  moved: number;
  fraction: number;
  itemRate: number;
  byteRate: number;
  settled: boolean;
  workDone: number;
  workTotal: number;
  workRate: number;
  secondsLeft: number;
  showsTimeLeft: boolean;
}

/**
 * The sliding window of weighted work done, about a minute long, that one
 * transfer panel keeps across its drawings. `observe` is called once per
 * drawing with the page's wall clock; it samples at most once a second, so
 * the window never holds more than 61 samples.
 */
export class RateWindow {
  private startedAt = 0;
  private samples: WorkSample[] = [];

  get size(): number {
    return this.samples.length;
  }

  observe(p: Progress, now: number): PassEstimate {
    const elapsed = Math.max(0.001, (now - p.startedAt) / 1000);
    const folders = p.phase === "folders";
    const moved = folders ? 0 : movedBytes(p);
    const workDone = p.done * itemWeight + moved;
    const workTotal = p.total * itemWeight + (folders ? 0 : Math.max(p.bytesTotal, moved));
    const settled = elapsed >= 3 && (p.done > 0 || moved > 0);

    if (this.startedAt !== p.startedAt) {
      this.startedAt = p.startedAt;
      this.samples = [];
    }
    const newest = this.samples[this.samples.length - 1];
    if (!newest || now - newest.at >= 1000) this.samples.push({ at: now, work: workDone });
    while (this.samples.length > 2 && now - this.samples[0]!.at > 60_000) this.samples.shift();

    const base = this.samples[0]!;
    const window = (now - base.at) / 1000;
    const workRate = window >= 10 ? (workDone - base.work) / window : workDone / elapsed;
    const secondsLeft = settled && workRate > 0 ? (workTotal - workDone) / workRate : NaN;

    return {
      elapsed,
      folders,
      moved,
      fraction: progressFraction(p),
      itemRate: p.done / elapsed,
      byteRate: moved / elapsed,
      settled,
      workDone,
      workTotal,
      workRate,
      secondsLeft,
      showsTimeLeft: settled && secondsLeft > 0 && Number.isFinite(secondsLeft),
    };
  }
}

/** An items-per-second rate: one decimal below 10, else whole. */
export function itemRateText(rate: number, folders: boolean): string {
  const value = rate < 10 ? rate.toFixed(1) : String(Math.round(rate));
  return `${value} ${folders ? "folders" : "files"}/s`;
}

/** A bytes-per-second rate: "733 B/s", "1.5 KB/s". */
export function speedText(bytesPerSecond: number): string {
  return `${formatSize(Math.round(bytesPerSecond))}/s`;
}

export type PassIcon = "refresh-cw" | "folder-plus" | "arrow-up" | "arrow-down";

export function passIcon(p: Progress): PassIcon {
  if (p.phase === "checking") return "refresh-cw";
  if (p.phase === "folders") return "folder-plus";
  return p.downloads === p.total ? "arrow-down" : "arrow-up";
}

/** The panel's detail line: the phase's lead-in and the parts that hold, joined by " · ". */
export function passDetail(p: Progress, e: PassEstimate): string {
  const parts: string[] = [];
  if (e.folders) {
    if (e.settled && e.itemRate >= 0.1) parts.push(itemRateText(e.itemRate, true));
    if (e.showsTimeLeft) parts.push(`${formatDuration(e.secondsLeft)} left for the folders`);
    if (p.bytesTotal > 0) parts.push(`then ${formatSize(p.bytesTotal)} of files`);
  } else {
    if (p.bytesTotal > 0) parts.push(`${formatSize(e.moved)} of ${formatSize(p.bytesTotal)}`);
    if (e.settled && e.itemRate >= 0.1 && p.total > 1) parts.push(itemRateText(e.itemRate, false));
    if (e.settled && e.byteRate > 0) parts.push(speedText(e.byteRate));
    if (e.showsTimeLeft) parts.push(`${formatDuration(e.secondsLeft)} left`);
  }
  const joined = parts.join(" · ");
  if (p.phase === "checking") return `Comparing this computer's files with Zorv. ${joined}`.trimEnd();
  if (p.phase === "folders") return `Making the folders first, then the files go in. ${joined}`.trimEnd();
  return joined || "Starting…";
}
