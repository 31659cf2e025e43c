// What the page shows for a pair and for the pass in progress, derived on
// every render from the snapshot and the current progress. Pure: the current
// time comes in as `now` (wall clock, ms since 1970).

import { baseName, formatAgo, formatCount, pluralize } from "./format";
import type { AppSnapshot, PairConfig, PairState, Progress } from "./types";

export type Tone = PairState;

export interface PairStatus {
  tone: Tone;
  text: string;
  detail?: string;
  fraction?: number;
}

/** Dot classes and chip text colour classes of each tone. */
export const toneDots: Record<Tone, { dot: string; text: string }> = {
  waiting: { dot: "bg-zinc-400", text: "text-zinc-500 dark:text-zinc-400" },
  syncing: { dot: "bg-accent-500 animate-pulse", text: "text-zinc-500 dark:text-zinc-400" },
  idle: { dot: "bg-emerald-500", text: "text-zinc-500 dark:text-zinc-400" },
  paused: { dot: "bg-zinc-400", text: "text-zinc-500 dark:text-zinc-400" },
  attention: { dot: "bg-amber-500", text: "text-amber-700 dark:text-amber-400" },
  offline: { dot: "bg-red-500", text: "text-red-600 dark:text-red-400" },
};

/** Shown when there is work, and either enough items or more than 1.5 s since it began. */
export function showsProgress(p: Progress | null | undefined, now: number): p is Progress {
  if (!p || !(p.total > 0)) return false;
  return p.total >= 5 || now - p.startedAt > 1500;
}

/** Bytes finished plus bytes of transfers in flight, never above the total. */
export function movedBytes(p: Progress): number {
  return Math.min(p.bytesTotal, p.bytesDone + p.bytesMoving);
}

/** Folder creation counts items; every other phase bytes, once there are any. */
export function progressFraction(p: Progress): number {
  if (p.phase !== "folders" && p.bytesTotal > 0) return movedBytes(p) / p.bytesTotal;
  if (p.total > 0) return p.done / p.total;
  return 0;
}

function counts(p: Progress): { n: string; t: string } {
  return { n: formatCount(Math.min(p.done, p.total)), t: formatCount(p.total) };
}

export function progressShortText(p: Progress): string {
  const { n, t } = counts(p);
  if (p.phase === "checking") return `Checking ${n} of ${t}`;
  if (p.phase === "folders") return `Creating folders ${n} of ${t}`;
  if (p.uploads === p.total) return `Uploading ${n} of ${t}`;
  if (p.downloads === p.total) return `Downloading ${n} of ${t}`;
  return `Syncing ${n} of ${t}`;
}

export function progressHeadline(p: Progress, folder?: string | null): string {
  const { n, t } = counts(p);
  const inFolder = folder ? ` in ${folder}` : "";
  const files = p.total === 1 ? "file" : "files";
  const changes = p.total === 1 ? "change" : "changes";
  if (p.phase === "checking") return `Checking files${inFolder}: ${n} of ${t}`;
  if (p.phase === "folders") return `Creating folders${inFolder}: ${n} of ${t}`;
  if (p.uploads === p.total) return `Uploading ${n} of ${t} ${files}${inFolder}`;
  if (p.downloads === p.total) return `Downloading ${n} of ${t} ${files}${inFolder}`;
  return `Syncing ${n} of ${t} ${changes}${inFolder}`;
}

/** The progress pair's folder name, only when there are two or more pairs to tell apart. */
export function progressFolder(snap: AppSnapshot, p: Progress): string | undefined {
  if (snap.pairs.length < 2) return undefined;
  const pair = snap.pairs.find((c) => c.id === p.pair);
  return pair ? baseName(pair.localPath) : undefined;
}

/** The pair the engine works on: the first syncing view, else a shown progress's pair. */
function pairBeingSynced(snap: AppSnapshot, progress: Progress | null, now: number): string | undefined {
  const syncing = snap.status?.pairs.find((v) => v.state === "syncing");
  if (syncing) return syncing.id;
  return showsProgress(progress, now) ? progress.pair : undefined;
}

export function pairStatus(
  pair: PairConfig,
  snap: AppSnapshot,
  progress: Progress | null | undefined,
  now: number = Date.now(),
): PairStatus {
  const view = snap.status?.pairs.find((v) => v.id === pair.id);
  if (!snap.status || !view) return { tone: "waiting", text: "Starting…" };

  const own = showsProgress(progress, now) && progress.pair === pair.id ? progress : null;
  const state: PairState = own && (view.state === "waiting" || view.state === "idle") ? "syncing" : view.state;
  const detail = view.lastSync !== null ? `synced ${formatAgo(view.lastSync, now)}` : undefined;
  const withDetail = (s: PairStatus): PairStatus => (detail ? { ...s, detail } : s);

  switch (state) {
    case "paused":
      return { tone: "paused", text: "Paused" };
    case "attention":
      return { tone: "attention", text: "Needs attention" };
    case "offline":
      return withDetail({ tone: "offline", text: "Offline" });
    case "syncing":
      return own
        ? { tone: "syncing", text: progressShortText(own), fraction: progressFraction(own) }
        : { tone: "syncing", text: "Syncing…" };
    case "waiting": {
      const other = pairBeingSynced(snap, progress ?? null, now);
      const otherPair = other !== undefined && other !== pair.id ? snap.pairs.find((c) => c.id === other) : undefined;
      return otherPair
        ? { tone: "waiting", text: `Waiting for ${baseName(otherPair.localPath)}` }
        : { tone: "waiting", text: "Waiting to sync" };
    }
    case "idle":
      if (view.conflicts > 0) return withDetail({ tone: "attention", text: pluralize(view.conflicts, "conflict") });
      if (view.problems > 0)
        return withDetail({ tone: "attention", text: `${pluralize(view.problems, "item")} can't sync` });
      return withDetail({ tone: "idle", text: "Up to date" });
  }
}

/** The chip's text: the status, the floored percentage, and (with `withDetail`) the detail. */
export function chipText(status: PairStatus, withDetail: boolean): string {
  let text = status.text;
  if (status.fraction !== undefined) text += ` · ${Math.floor(status.fraction * 100)}%`;
  if (withDetail && status.detail) text += ` · ${status.detail}`;
  return text;
}

/** The chip's tooltip: the detail, capitalised, only when the chip doesn't show it. */
export function chipTitle(status: PairStatus, withDetail: boolean): string | undefined {
  if (withDetail || !status.detail) return undefined;
  return status.detail.charAt(0).toUpperCase() + status.detail.slice(1);
}
