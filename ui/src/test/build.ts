// Small builders of the program's records for unit tests; every field has
// the value of an idle, signed-in program unless the test says otherwise.

import type { AppSnapshot, PairConfig, PairView, Progress, Status } from "../model/types";

export function pairConfig(id: string, localPath: string, over: Partial<PairConfig> = {}): PairConfig {
  return { id, localPath, remotePath: `/${id}`, mode: "two-way", firstSync: "merge", paused: false, ...over };
}

export function pairView(id: string, over: Partial<PairView> = {}): PairView {
  return {
    id,
    localPath: `/home/ann/${id}`,
    remotePath: `/${id}`,
    mode: "two-way",
    paused: false,
    hold: null,
    state: "idle",
    lastSync: null,
    conflicts: 0,
    problems: 0,
    ...over,
  };
}

export function status(pairs: PairView[], over: Partial<Status> = {}): Status {
  return {
    state: "idle",
    detail: "",
    online: true,
    signedOut: false,
    paused: false,
    pairs,
    conflicts: [],
    problems: [],
    lastSync: null,
    activity: [],
    uploads: 0,
    downloads: 0,
    copies: 0,
    busy: false,
    ...over,
  };
}

export function snapshot(over: Partial<AppSnapshot> = {}): AppSnapshot {
  return {
    signedIn: true,
    serverUrl: "https://zorv.example.com",
    username: "ann",
    deviceName: "LAPTOP",
    computerName: "LAPTOP",
    pairs: [],
    paused: false,
    order: "newest",
    status: null,
    progress: null,
    version: "0.11.1",
    stateDir: "/home/ann/.local/share/Zorv Sync",
    update: { state: "idle" },
    avatar: null,
    accent: null,
    ...over,
  };
}

export function progress(over: Partial<Progress> = {}): Progress {
  return {
    pair: "a",
    phase: "syncing",
    done: 0,
    total: 10,
    bytesDone: 0,
    bytesTotal: 0,
    bytesMoving: 0,
    uploads: 0,
    downloads: 0,
    startedAt: 0,
    ...over,
  };
}
