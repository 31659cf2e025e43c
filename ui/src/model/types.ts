// The JSON forms the program sends to the page: the snapshot and its parts,
// the pass progress, the current transfer and the server folder listing.
// Keys are listed in the order the program writes them. Times are
// milliseconds since 1970-01-01 UTC; counters are whole numbers.

export type Mode = "two-way" | "backup";
export type FirstSync = "merge" | "computer-wins" | "server-wins";
export type TransferOrder = "newest" | "path" | "smallest";
export type Accent = "red" | "blue" | "green" | "orange" | "purple";

/** One configured pair, as it reaches the page in `AppSnapshot.pairs`. */
export interface PairConfig {
  id: string;
  localPath: string;
  remotePath: string;
  mode: Mode;
  firstSync: FirstSync;
  paused: boolean;
}

export type EngineState =
  | "starting"
  | "idle"
  | "syncing"
  | "paused"
  | "attention"
  | "offline"
  | "error";

export type PairState = "waiting" | "syncing" | "idle" | "paused" | "attention" | "offline";

/** Why a pair waits for the user's decision. */
export type Hold =
  | { kind: "localMissing" }
  | { kind: "remoteMissing" }
  /** `here`: the files are gone from the server's view and would be deleted on this computer. */
  | { kind: "deletes"; count: number; here?: boolean };

/** One pair in the engine's status. */
export interface PairView {
  id: string;
  localPath: string;
  remotePath: string;
  mode: Mode;
  paused: boolean;
  hold: Hold | null;
  state: PairState;
  lastSync: number | null;
  conflicts: number;
  problems: number;
}

export interface ConflictItem {
  pair: string;
  rel: string;
  conflictId: string;
}

export interface ProblemItem {
  pair: string;
  rel: string;
  reason: string;
}

export type ActivityKind =
  | "info"
  | "error"
  | "move"
  | "up"
  | "down"
  | "trash"
  | "delete"
  | "conflict";

export interface Activity {
  at: number;
  pair: string;
  rel: string;
  kind: ActivityKind;
  text: string;
}

/** The engine's status. */
export interface Status {
  state: EngineState;
  detail: string;
  online: boolean;
  signedOut: boolean;
  paused: boolean;
  pairs: PairView[];
  conflicts: ConflictItem[];
  problems: ProblemItem[];
  lastSync: number | null;
  activity: Activity[];
  uploads: number;
  downloads: number;
  copies: number;
  busy: boolean;
}

export type Phase = "checking" | "folders" | "syncing";

/** The pass in progress. */
export interface Progress {
  pair: string;
  phase: Phase;
  done: number;
  total: number;
  bytesDone: number;
  bytesTotal: number;
  bytesMoving: number;
  uploads: number;
  downloads: number;
  startedAt: number;
}

/** The one transfer in flight. */
export interface TransferProgress {
  pair: string;
  rel: string;
  upload: boolean;
  done: number;
  total: number;
}

/** One server folder of a `list_remote` reply. */
export interface RemoteFolder {
  name: string;
  path: string;
  computers: string[];
}

export type UpdateState =
  | { state: "idle" }
  | { state: "checking" }
  | { state: "upToDate"; checkedAt: number }
  | { state: "available"; version: string; notes: string }
  | { state: "downloading"; version: string; done: number; total: number | null }
  | { state: "installing"; version: string }
  /** `during` tells a failed installation from a failed check; a program that leaves it out means a check. */
  | { state: "failed"; message: string; during?: "check" | "install" };

/** The page's whole view of the program. */
export interface AppSnapshot {
  signedIn: boolean;
  serverUrl: string;
  username: string;
  deviceName: string;
  computerName: string;
  pairs: PairConfig[];
  paused: boolean;
  order: TransferOrder;
  status: Status | null;
  progress: Progress | null;
  version: string;
  stateDir: string;
  update: UpdateState;
  avatar: string | null;
  accent: Accent | null;
  /** An accent word the page doesn't know, kept only so that no colour shows as chosen. */
  otherAccent?: string;
}

/** The current transfer as the page keeps it: the event plus its speed in bytes/s. */
export interface Transfer extends TransferProgress {
  speed: number;
}
