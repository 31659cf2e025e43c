import { describe, expect, it } from "vitest";
import { readProgress, readSnapshot, readStatus, readTransfer, readUpdate } from "./read";

describe("reading a snapshot", () => {
  it.each([null, 3, "x", [], { serverUrl: "https://a" }])("%j is no snapshot", (v) => {
    expect(readSnapshot(v)).toBeNull();
  });

  it("fills every missing key with a neutral value", () => {
    expect(readSnapshot({ signedIn: true })).toEqual({
      signedIn: true,
      serverUrl: "",
      username: "",
      deviceName: "",
      computerName: "",
      pairs: [],
      paused: false,
      order: "newest",
      status: null,
      progress: null,
      version: "",
      stateDir: "",
      update: { state: "idle" },
      avatar: null,
      accent: null,
    });
  });

  it.each([
    ["blue", "blue"],
    ["purple", "purple"],
    ["pink", null],
    [7, null],
    [null, null],
  ])("accent %j reads %j", (accent, read) => {
    expect(readSnapshot({ signedIn: true, accent })?.accent).toBe(read);
  });

  it.each([
    ["pink", "pink"],
    ["blue", undefined],
    [null, undefined],
    [7, undefined],
  ])("keeps the unknown accent word %j aside as %j", (accent, other) => {
    expect(readSnapshot({ signedIn: true, accent })?.otherAccent).toBe(other);
  });

  it("keeps what it can of damaged lists", () => {
    const snap = readSnapshot({
      signedIn: "yes",
      pairs: [{ id: "a", localPath: "/home/ann/A", mode: "mirror" }, 5, null],
      status: { pairs: "none", activity: [{ at: 5, kind: "teleport", text: "Moved" }], conflicts: [{}] },
    });
    expect(snap?.signedIn).toBe(false);
    expect(snap?.pairs).toEqual([
      { id: "a", localPath: "/home/ann/A", remotePath: "", mode: "two-way", firstSync: "merge", paused: false },
    ]);
    expect(snap?.status?.pairs).toEqual([]);
    expect(snap?.status?.activity).toEqual([{ at: 5, pair: "", rel: "", kind: "info", text: "Moved" }]);
    expect(snap?.status?.conflicts).toEqual([{ pair: "", rel: "", conflictId: "" }]);
  });
});

describe("reading the parts", () => {
  it.each([
    [{ kind: "deletes", count: 120 }, { kind: "deletes", count: 120 }],
    [{ kind: "deletes", count: 30, here: true }, { kind: "deletes", count: 30, here: true }],
    [{ kind: "deletes", count: 30, here: "yes" }, { kind: "deletes", count: 30 }],
    [{ kind: "localMissing" }, { kind: "localMissing" }],
    [{ kind: "remoteMissing", extra: 1 }, { kind: "remoteMissing" }],
    [{ kind: "flood" }, null],
    [null, null],
  ])("a view's hold %j reads %j", (hold, read) => {
    expect(readStatus({ pairs: [{ id: "a", hold }] })?.pairs[0]?.hold).toEqual(read);
  });

  it.each([
    ["syncing", "syncing"],
    ["dreaming", "waiting"],
    [undefined, "waiting"],
  ])("a view's state %j reads %j", (state, read) => {
    expect(readStatus({ pairs: [{ id: "a", state }] })?.pairs[0]?.state).toBe(read);
  });

  it.each([
    [{ state: "available", version: "0.12.0" }, { state: "available", version: "0.12.0", notes: "" }],
    [{ state: "downloading", version: "0.12.0", done: 5 }, { state: "downloading", version: "0.12.0", done: 5, total: null }],
    [{ state: "failed", message: "no" }, { state: "failed", message: "no" }],
    [{ state: "failed", message: "no", during: "install" }, { state: "failed", message: "no", during: "install" }],
    [{ state: "failed", message: "no", during: "check" }, { state: "failed", message: "no", during: "check" }],
    [{ state: "failed", message: "no", during: "reboot" }, { state: "failed", message: "no" }],
    [{ state: "exploded" }, { state: "idle" }],
    ["idle", { state: "idle" }],
  ])("update %j reads %j", (v, read) => {
    expect(readUpdate(v)).toEqual(read);
  });

  it("reads progress and transfer with missing keys as 0", () => {
    expect(readProgress({ pair: "a", total: "9", phase: "warp" })).toEqual({
      pair: "a",
      phase: "syncing",
      done: 0,
      total: 0,
      bytesDone: 0,
      bytesTotal: 0,
      bytesMoving: 0,
      uploads: 0,
      downloads: 0,
      startedAt: 0,
    });
    expect(readProgress(null)).toBeNull();
    expect(readTransfer({ rel: "a.txt", done: 1, total: 2 })).toEqual({ pair: "", rel: "a.txt", upload: false, done: 1, total: 2 });
    expect(readTransfer("x")).toBeNull();
  });
});
