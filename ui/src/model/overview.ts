// The Overview's status card, pure: the headline, the line under it and
// the state dot, each by the first rule that applies.

import { baseName, formatAgo } from "./format";
import { progressFolder, progressHeadline, showsProgress } from "./pairStatus";
import type { AppSnapshot, EngineState, PairView, Progress, Transfer } from "./types";

export const stateWords: Record<EngineState, string> = {
  starting: "Starting…",
  idle: "Up to date",
  syncing: "Syncing",
  paused: "Paused",
  attention: "Needs your attention",
  offline: "Offline",
  error: "Something went wrong",
};

export const stateDots: Record<EngineState, string> = {
  starting: "bg-zinc-400",
  idle: "bg-emerald-500",
  syncing: "bg-accent-500 animate-pulse",
  paused: "bg-zinc-400",
  attention: "bg-amber-500",
  offline: "bg-red-500",
  error: "bg-red-500",
};

export interface OverviewState {
  headline: string;
  detail: string;
  dot: string;
  spinning: boolean;
  shown: Progress | null;
  held: PairView[];
}

/** The address without one leading lower-case "http://" or "https://". */
export function withoutScheme(url: string): string {
  return url.replace(/^https?:\/\//, "");
}

export function overviewState(
  snap: AppSnapshot,
  progress: Progress | null,
  transfer: Transfer | null,
  now: number,
): OverviewState {
  const status = snap.status;
  const state: EngineState = status ? status.state : "starting";
  const shown = showsProgress(progress, now) ? progress : null;
  const active = transfer !== null || shown !== null;
  const quiet = state === "idle" || state === "starting";
  const noPairs = snap.pairs.length === 0;
  const signedOut = status?.signedOut === true;
  // The engine reads as idle while a pair's items wait for their next try (a transfer
  // that failed, to be tried again after its back-off): that is not "Up to date". The
  // dot is then the grey of a waiting pair.
  const waiting = state === "idle" && status !== null && status.pairs.some((p) => p.state === "waiting");

  let headline: string;
  if (signedOut) headline = "Signed out";
  else if (active) headline = "Syncing";
  else if (noPairs && quiet) headline = "Ready to sync";
  else if (waiting) headline = "Waiting to sync";
  else headline = stateWords[state];

  let detail: string;
  if (signedOut) detail = status.detail;
  else if (shown) detail = progressHeadline(shown, progressFolder(snap, shown));
  else if (transfer) detail = `${transfer.upload ? "Uploading" : "Downloading"} ${baseName(transfer.rel)}`;
  else if (noPairs && quiet) detail = `Signed in to ${withoutScheme(snap.serverUrl)}. Add a folder to start.`;
  else if (waiting) detail = status.lastSync != null ? `Last synced ${formatAgo(status.lastSync, now)}` : "Not synced yet";
  else if (state === "idle")
    detail = status?.lastSync != null ? `Last synced ${formatAgo(status.lastSync, now)}` : "Everything is in sync";
  else if (state === "syncing") detail = "Syncing changes…";
  else detail = status ? status.detail : "Connecting to Zorv…";

  return {
    headline,
    detail,
    dot: active ? stateDots.syncing : waiting ? stateDots.starting : stateDots[state],
    spinning: state === "syncing" || active,
    shown,
    held: status ? status.pairs.filter((p) => p.hold !== null) : [],
  };
}
