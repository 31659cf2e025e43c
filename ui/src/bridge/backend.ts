// `backend`: every command the page sends, with its argument keys. Replies
// that carry a snapshot resolve to it (null when the reply is no snapshot:
// a snapshot is an object holding `signedIn`); the others to their value.

import { readRemoteFolders, readSnapshot } from "../model/read";
import type { Accent, AppSnapshot, FirstSync, Mode, RemoteFolder, TransferOrder } from "../model/types";
import { invoke } from "./transport";

export interface SignInArgs {
  server: string;
  username: string;
  password: string;
  deviceName: string;
  /** Only once the code step is shown. */
  code?: string;
}

export interface AddPairArgs {
  local: string;
  remote: string;
  mode: Mode;
  firstSync: FirstSync;
}

export interface PairChange {
  mode?: Mode;
  paused?: boolean;
}

const snap = (reply: unknown): AppSnapshot | null => readSnapshot(reply);
const nothing = (): void => undefined;

export const backend = {
  snapshot: () => invoke("snapshot").then(snap),
  signIn: (args: SignInArgs) => invoke("sign_in", { ...args }).then(snap),
  signOut: () => invoke("sign_out").then(snap),
  addPair: (args: AddPairArgs) => invoke("add_pair", { ...args }).then(snap),
  removePair: (id: string) => invoke("remove_pair", { id }).then(snap),
  /** What the change leaves out is sent as null: unchanged. */
  updatePair: (id: string, change: PairChange) =>
    invoke("update_pair", { id, mode: change.mode ?? null, paused: change.paused ?? null }).then(snap),
  reconnectPair: (id: string) => invoke("reconnect_pair", { id }).then(snap),
  setPaused: (paused: boolean) => invoke("set_paused", { paused }).then(snap),
  setOrder: (order: TransferOrder) => invoke("set_order", { order }).then(snap),
  setAccent: (accent: Accent) => invoke("set_accent", { accent }).then(snap),
  syncNow: () => invoke("sync_now").then(nothing),
  resolveDeletes: (id: string, choice: "restore" | "delete") => invoke("resolve_deletes", { id, choice }).then(nothing),
  listRemote: (path: string): Promise<RemoteFolder[]> => invoke("list_remote", { path }).then(readRemoteFolders),
  pickLocalFolder: () => invoke("pick_local_folder").then((r) => (typeof r === "string" ? r : null)),
  openLocal: (pair: string, rel = "") => invoke("open_local", { pair, rel }).then(nothing),
  openWeb: (route: string) => invoke("open_web", { route }).then(nothing),
  openLogs: () => invoke("open_logs").then(nothing),
  getAutostart: () => invoke("get_autostart").then((r) => r === true),
  setAutostart: (enabled: boolean) => invoke("set_autostart", { enabled }).then((r) => r === true),
  checkUpdate: () => invoke("check_update").then(snap),
  installUpdate: () => invoke("install_update").then(nothing),
  openExternal: (url: string) => invoke("open_external", { url }).then(nothing),
};

export type Backend = typeof backend;
