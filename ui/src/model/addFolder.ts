// The add-folder form's rules, pure: the linking rule that keeps the local
// and the server path in step until the user sets each himself, what the
// form offers and suggests, its hints, and where the folder picker opens.

import { baseName } from "./format";
import type { FirstSync, PairConfig, RemoteFolder } from "./types";

/** The two paths and which of them the user set himself. Neither flag is ever reset. */
export interface Link {
  local: string;
  localSetByUser: boolean;
  remote: string;
  remoteSetByUser: boolean;
}

export const emptyLink: Link = { local: "", localSetByUser: false, remote: "", remoteSetByUser: false };

/** The user sets the local path (typing, a chip, the folder dialog); a server path he hasn't set follows it. */
export function setLocal(link: Link, local: string): Link {
  return {
    ...link,
    local,
    localSetByUser: true,
    remote: link.remoteSetByUser ? link.remote : `/${pieces(local).at(-1) ?? ""}`,
  };
}

/** The user types a server path or takes one from the picker; the local path stays. */
export function setRemote(link: Link, remote: string): Link {
  return { ...link, remote, remoteSetByUser: true };
}

/**
 * The user picks an offered server folder. The local path, when the user
 * hasn't set it, is derived later (it needs the path service): see
 * `deriveLocal`.
 */
export function chooseOffered(link: Link, folder: RemoteFolder): Link {
  return { ...link, remote: folder.path, remoteSetByUser: true };
}

/** A local path derived from an offered folder lands only while the user hasn't set one. */
export function deriveLocal(link: Link, local: string): Link {
  return link.localSetByUser ? link : { ...link, local };
}

function pieces(path: string): string[] {
  return path.split("/").filter((p) => p !== "");
}

/** "/" and the server path's pieces, lower-cased: how the form compares server paths. */
export function normalisedServerPath(remote: string): string {
  return `/${pieces(remote).join("/")}`.toLowerCase();
}

/** The top-level server folders this computer doesn't sync yet, in the listing's order. */
export function offeredFolders(top: readonly RemoteFolder[], pairs: readonly PairConfig[]): RemoteFolder[] {
  const syncedHere = new Set(pairs.map((p) => p.remotePath.toLowerCase()));
  return top.filter((f) => !syncedHere.has(f.path.toLowerCase()));
}

export function isOfferedChecked(folder: RemoteFolder, remote: string): boolean {
  return normalisedServerPath(remote) === folder.path.toLowerCase();
}

export function computersLine(folder: RemoteFolder): string {
  return folder.computers.length > 0 ? `Synced by ${folder.computers.join(", ")}` : "Only in Zorv so far";
}

/** The line under the local field while it follows the server path; none otherwise. */
export function localHint(link: Link): string | null {
  if (link.local === "" || link.localSetByUser) return null;
  return `Where ${baseName(link.remote)} goes on this computer. Created if it doesn't exist; if it has files already, they're combined with Zorv's.`;
}

export function serverHint(remote: string, top: readonly RemoteFolder[]): string {
  const existing = new Set(top.map((f) => f.path.toLowerCase()));
  if (pieces(remote).length === 1 && existing.has(normalisedServerPath(remote))) {
    return `${baseName(remote)} is already in Zorv: this computer's files are combined with it, and it stays in step on every computer that syncs it.`;
  }
  return "Created if it doesn't exist. Every computer that syncs the same folder shares it.";
}

/**
 * The resolved Desktop, Documents and Pictures folders worth suggesting:
 * the non-empty ones, less those this computer already syncs (compared in
 * lower case, with one trailing "/" of the folder taken off).
 */
export function localSuggestions(resolved: readonly string[], pairs: readonly PairConfig[]): string[] {
  const synced = new Set(pairs.map((p) => p.localPath.toLowerCase()));
  return resolved.filter((path) => path !== "" && !synced.has(path.toLowerCase().replace(/\/$/, "")));
}

/** Both paths filled in with more than white space. */
export function canSubmit(link: Link): boolean {
  return link.local.trim() !== "" && link.remote.trim() !== "";
}

/** What "Back up only" always sends: nothing comes back, so this computer's copies win. */
export function firstSyncSent(mode: "two-way" | "backup", chosen: FirstSync): FirstSync {
  return mode === "backup" ? "computer-wins" : chosen;
}

export const firstSyncHelp: readonly { value: FirstSync; option: string; line: string }[] = [
  { value: "merge", option: "Let me choose", line: "Nothing is overwritten: they become conflicts you resolve in Zorv." },
  { value: "computer-wins", option: "This computer wins", line: "This computer's copies replace Zorv's." },
  { value: "server-wins", option: "Zorv wins", line: "Zorv's copies replace this computer's (yours go to the trash)." },
];

/** The folder kinds `defaultLocalFolder` matches a server folder's name against, in this order. */
export const matchedKinds = ["desktop", "documents", "downloads", "pictures", "music", "videos"] as const;

/**
 * Where a server folder called `name` goes on this computer: the first
 * well-known folder with that name (case ignored), else the home folder
 * joined with it; null when even the home folder can't be resolved.
 * `resolve` gives the empty text for a folder that can't be resolved.
 */
export async function defaultLocalFolder(
  name: string,
  resolve: (kind: (typeof matchedKinds)[number] | "home") => Promise<string>,
  join: (parts: string[]) => Promise<string>,
): Promise<string | null> {
  const known = await Promise.all(matchedKinds.map((k) => resolve(k)));
  const match = known.find((path) => path !== "" && baseName(path).toLowerCase() === name.toLowerCase());
  if (match) return match;
  const home = await resolve("home");
  if (home === "") return null;
  return join([home, name]).catch(() => null);
}

/** The placeholder of the local field: the Documents folder, else the home folder's Documents. */
export function localPlaceholder(documents: string, home: string): string {
  if (documents !== "") return documents;
  return `${home !== "" ? home.replace(/\/$/, "") : "/home/you"}/Documents`;
}

/** The picker opens at the parent of the form's server path. */
export function pickerStart(remote: string): string[] {
  return pieces(remote).slice(0, -1);
}

export function pickerPath(segments: readonly string[]): string {
  return `/${segments.join("/")}`;
}

/** Entering a listed folder: its path's pieces become the picker's segments. */
export function segmentsOf(path: string): string[] {
  return pieces(path);
}
