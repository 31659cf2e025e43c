// Reading the program's JSON into the page's types. Payloads are taken as
// they come, but a payload with a missing key, a value of the wrong type or a
// word the page doesn't know must never crash a screen: every field gets a
// neutral value instead (empty text, empty list, 0, false, null), and an
// unknown word of a closed set reads as the set's quiet member. The screens
// can then trust the types.

import type {
  Accent,
  Activity,
  ActivityKind,
  AppSnapshot,
  ConflictItem,
  EngineState,
  FirstSync,
  Hold,
  Mode,
  PairConfig,
  PairState,
  PairView,
  Phase,
  ProblemItem,
  Progress,
  RemoteFolder,
  Status,
  TransferOrder,
  TransferProgress,
  UpdateState,
} from "./types";

type Obj = Record<string, unknown>;

function isObj(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function bool(v: unknown): boolean {
  return v === true;
}

function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

function numOrNull(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

function strOrNull(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

function oneOf<T extends string>(v: unknown, words: readonly T[], fallback: T): T {
  return words.includes(v as T) ? (v as T) : fallback;
}

function list<T>(v: unknown, read: (item: unknown) => T | null): T[] {
  if (!Array.isArray(v)) return [];
  const out: T[] = [];
  for (const item of v) {
    const r = read(item);
    if (r !== null) out.push(r);
  }
  return out;
}

const modes = ["two-way", "backup"] as const satisfies readonly Mode[];
const firstSyncs = ["merge", "computer-wins", "server-wins"] as const satisfies readonly FirstSync[];
const orders = ["newest", "path", "smallest"] as const satisfies readonly TransferOrder[];
export const accents = ["blue", "green", "orange", "red", "purple"] as const satisfies readonly Accent[];
const engineStates = [
  "starting",
  "idle",
  "syncing",
  "paused",
  "attention",
  "offline",
  "error",
] as const satisfies readonly EngineState[];
const pairStates = [
  "waiting",
  "syncing",
  "idle",
  "paused",
  "attention",
  "offline",
] as const satisfies readonly PairState[];
const activityKinds = [
  "info",
  "error",
  "move",
  "up",
  "down",
  "trash",
  "delete",
  "conflict",
] as const satisfies readonly ActivityKind[];
const phases = ["checking", "folders", "syncing"] as const satisfies readonly Phase[];

export function readPairConfig(v: unknown): PairConfig | null {
  if (!isObj(v)) return null;
  return {
    id: str(v.id),
    localPath: str(v.localPath),
    remotePath: str(v.remotePath),
    mode: oneOf(v.mode, modes, "two-way"),
    firstSync: oneOf(v.firstSync, firstSyncs, "merge"),
    paused: bool(v.paused),
  };
}

/** An unknown hold kind is no hold the page can answer, so it reads as none. */
export function readHold(v: unknown): Hold | null {
  if (!isObj(v)) return null;
  switch (v.kind) {
    case "localMissing":
    case "remoteMissing":
      return { kind: v.kind };
    case "deletes":
      return v.here === true ? { kind: "deletes", count: num(v.count), here: true } : { kind: "deletes", count: num(v.count) };
    default:
      return null;
  }
}

function readPairView(v: unknown): PairView | null {
  if (!isObj(v)) return null;
  return {
    id: str(v.id),
    localPath: str(v.localPath),
    remotePath: str(v.remotePath),
    mode: oneOf(v.mode, modes, "two-way"),
    paused: bool(v.paused),
    hold: readHold(v.hold),
    state: oneOf(v.state, pairStates, "waiting"),
    lastSync: numOrNull(v.lastSync),
    conflicts: num(v.conflicts),
    problems: num(v.problems),
  };
}

function readConflict(v: unknown): ConflictItem | null {
  if (!isObj(v)) return null;
  return { pair: str(v.pair), rel: str(v.rel), conflictId: str(v.conflictId) };
}

function readProblem(v: unknown): ProblemItem | null {
  if (!isObj(v)) return null;
  return { pair: str(v.pair), rel: str(v.rel), reason: str(v.reason) };
}

function readActivity(v: unknown): Activity | null {
  if (!isObj(v)) return null;
  return {
    at: num(v.at),
    pair: str(v.pair),
    rel: str(v.rel),
    kind: oneOf(v.kind, activityKinds, "info"),
    text: str(v.text),
  };
}

export function readStatus(v: unknown): Status | null {
  if (!isObj(v)) return null;
  return {
    state: oneOf(v.state, engineStates, "starting"),
    detail: str(v.detail),
    online: bool(v.online),
    signedOut: bool(v.signedOut),
    paused: bool(v.paused),
    pairs: list(v.pairs, readPairView),
    conflicts: list(v.conflicts, readConflict),
    problems: list(v.problems, readProblem),
    lastSync: numOrNull(v.lastSync),
    activity: list(v.activity, readActivity),
    uploads: num(v.uploads),
    downloads: num(v.downloads),
    copies: num(v.copies),
    busy: bool(v.busy),
  };
}

export function readProgress(v: unknown): Progress | null {
  if (!isObj(v)) return null;
  return {
    pair: str(v.pair),
    phase: oneOf(v.phase, phases, "syncing"),
    done: num(v.done),
    total: num(v.total),
    bytesDone: num(v.bytesDone),
    bytesTotal: num(v.bytesTotal),
    bytesMoving: num(v.bytesMoving),
    uploads: num(v.uploads),
    downloads: num(v.downloads),
    startedAt: num(v.startedAt),
  };
}

export function readTransfer(v: unknown): TransferProgress | null {
  if (!isObj(v)) return null;
  return {
    pair: str(v.pair),
    rel: str(v.rel),
    upload: bool(v.upload),
    done: num(v.done),
    total: num(v.total),
  };
}

/** An unknown update state reads as "idle": nothing to offer, nothing running. */
export function readUpdate(v: unknown): UpdateState {
  if (!isObj(v)) return { state: "idle" };
  switch (v.state) {
    case "checking":
      return { state: "checking" };
    case "upToDate":
      return { state: "upToDate", checkedAt: num(v.checkedAt) };
    case "available":
      return { state: "available", version: str(v.version), notes: str(v.notes) };
    case "downloading":
      return { state: "downloading", version: str(v.version), done: num(v.done), total: numOrNull(v.total) };
    case "installing":
      return { state: "installing", version: str(v.version) };
    case "failed":
      return v.during === "check" || v.during === "install"
        ? { state: "failed", message: str(v.message), during: v.during }
        : { state: "failed", message: str(v.message) };
    default:
      return { state: "idle" };
  }
}

/** A value is a snapshot exactly when it is an object holding `signedIn`. */
export function isSnapshot(v: unknown): boolean {
  return isObj(v) && "signedIn" in v;
}

/**
 * The snapshot in `v`, or null when `v` is no snapshot. An unknown accent
 * reads as none, and its word is kept aside in `otherAccent`.
 */
export function readSnapshot(v: unknown): AppSnapshot | null {
  if (!isObj(v) || !("signedIn" in v)) return null;
  const accent = accents.includes(v.accent as Accent) ? (v.accent as Accent) : null;
  const snap: AppSnapshot = {
    signedIn: bool(v.signedIn),
    serverUrl: str(v.serverUrl),
    username: str(v.username),
    deviceName: str(v.deviceName),
    computerName: str(v.computerName),
    pairs: list(v.pairs, readPairConfig),
    paused: bool(v.paused),
    order: oneOf(v.order, orders, "newest"),
    status: readStatus(v.status),
    progress: readProgress(v.progress),
    version: str(v.version),
    stateDir: str(v.stateDir),
    update: readUpdate(v.update),
    avatar: strOrNull(v.avatar),
    accent,
  };
  if (accent === null && typeof v.accent === "string") snap.otherAccent = v.accent;
  return snap;
}

export function readRemoteFolders(v: unknown): RemoteFolder[] {
  return list(v, (f) =>
    isObj(f) ? { name: str(f.name), path: str(f.path), computers: list(f.computers, strOrNull) } : null,
  );
}
