// The texts of the update banner and the update row, pure, from the
// snapshot's update state.

import { formatAgo, formatSize } from "./format";
import type { UpdateState } from "./types";

type Downloading = Extract<UpdateState, { state: "downloading" }>;

/** The whole percentage of a download (halves up, at most 100), or null without a size. */
export function downloadPercent(u: Downloading): number | null {
  if (u.total === null || u.total === 0) return null;
  return Math.min(100, Math.round((u.done / u.total) * 100));
}

/**
 * The release notes as a link and a text: the first piece that starts with
 * a lower-case "http://" or "https://", up to the next white space (touching
 * punctuation belongs to it), comes out of the text; so does the first line
 * that is only "What's new:".
 */
export function splitReleaseNotes(notes: string): { link: string | null; text: string } {
  const found = /https?:\/\/\S*/.exec(notes);
  const link = found ? found[0] : null;
  let text = found ? notes.slice(0, found.index) + notes.slice(found.index + found[0].length) : notes;
  text = text.replace(/^What's new:[^\S\n]*(\n|$)/m, "");
  return { link, text: text.trim() };
}

export interface BannerText {
  title: string;
  line: string;
}

/** The banner's title and line, in the three states that show it; null in the others. */
export function bannerText(u: UpdateState, running: string): BannerText | null {
  switch (u.state) {
    case "available":
      return {
        title: `Zorv Sync ${u.version} is available`,
        line: `You have ${running}. Syncing pauses for a moment while it installs.`,
      };
    case "downloading": {
      const pct = downloadPercent(u);
      return {
        title: `Downloading Zorv Sync ${u.version}…`,
        line:
          pct === null ? formatSize(u.done) : `${pct}% · ${formatSize(u.done)} of ${formatSize(u.total ?? 0)}`,
      };
    }
    case "installing":
      return { title: `Installing Zorv Sync ${u.version}…`, line: "Zorv Sync restarts by itself in a moment." };
    default:
      return null;
  }
}

/**
 * The update row's line. A failed installation says so; only a failed
 * check reads "Couldn't check for updates".
 */
export function rowLine(u: UpdateState, now: number): string {
  switch (u.state) {
    case "checking":
      return "Checking for updates…";
    case "upToDate":
      return `Up to date · checked ${formatAgo(u.checkedAt, now)}`;
    case "available":
      return `Version ${u.version} is available`;
    case "downloading": {
      const pct = downloadPercent(u);
      return pct === null ? `Downloading ${u.version}…` : `Downloading ${u.version} · ${pct}%`;
    }
    case "installing":
      return `Installing ${u.version}…`;
    case "failed":
      return u.during === "install" ? `Update failed: ${u.message}` : `Couldn't check for updates: ${u.message}`;
    case "idle":
      return "Updates come from your Zorv server.";
  }
}
