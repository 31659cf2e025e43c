// What the screen tables share: the fixtures, snapshots made from them,
// the standard folders of a Linux home, and moving between views.

import { keyed, type Answers } from "./fakeBridge";
import { fixture, type TestPage } from "./harness";

export type Json = Record<string, unknown>;

export const signedIn = fixture("snapshot-signed-in");
export const signedOut = fixture("snapshot-signed-out");
export const fresh = fixture("snapshot-fresh");
export const baseStatus = signedIn.status as Json;

/** A snapshot made from `base` with some keys replaced. */
export function snap(base: Json, over: Json = {}): Json {
  return { ...base, ...over };
}

/** A status made from the fixture's with some keys replaced. */
export function status(over: Json = {}): Json {
  return { ...baseStatus, ...over };
}

export function pairConfig(id: string, localPath: string, over: Json = {}): Json {
  return { id, localPath, remotePath: `/${localPath.split("/").pop()}`, mode: "two-way", firstSync: "merge", paused: false, ...over };
}

export function pairView(config: Json, over: Json = {}): Json {
  return {
    id: config.id,
    localPath: config.localPath,
    remotePath: config.remotePath,
    mode: config.mode,
    paused: config.paused,
    hold: null,
    state: "idle",
    lastSync: null,
    conflicts: 0,
    problems: 0,
    ...over,
  };
}

/** Bob's standard folders on this computer, as the shell resolves them; Videos has none. */
export const bobsFolders: Answers = {
  [keyed("path:resolve", { kind: "home" })]: { reply: "/home/bob" },
  [keyed("path:resolve", { kind: "desktop" })]: { reply: "/home/bob/Desktop" },
  [keyed("path:resolve", { kind: "documents" })]: { reply: "/home/bob/Documents" },
  [keyed("path:resolve", { kind: "downloads" })]: { reply: "/home/bob/Downloads" },
  [keyed("path:resolve", { kind: "pictures" })]: { reply: "/home/bob/Pictures" },
  [keyed("path:resolve", { kind: "music" })]: { reply: "/home/bob/Music" },
  [keyed("path:resolve", { kind: "videos" })]: { error: "no such folder" },
};

/** The content area showing `view`, by its first heading. */
export const screenOf = (p: TestPage, view: string) => p.page.locator(`main[data-view="${view}"] h1`);

/** Presses a side-bar button and waits for its screen. */
export async function goTo(p: TestPage, label: string): Promise<void> {
  await p.page.getByRole("navigation", { name: "Views" }).getByRole("button", { name: new RegExp(`^${label}`) }).click();
  await screenOf(p, label.toLowerCase()).waitFor();
}

/** The text of the one alert (ErrorNote) inside `scope`, or null. */
export async function alertIn(p: TestPage, scope = "main"): Promise<string | null> {
  const notes = p.page.locator(`${scope} [role="alert"]`);
  return (await notes.count()) === 0 ? null : notes.first().textContent();
}
