// The Overview in Chromium: the headline and detail rules, the three holds,
// the sign-out and conflicts alerts, the problems card, the pairs with one
// pair against two, and its actions under one busy key.

import { describe, expect, it } from "vitest";
import { usePages } from "./common";
import { fixtureNow, waitForCalls, type TestPage } from "./harness";
import { fresh, pairConfig, pairView, signedIn, signedOut, snap, status, type Json } from "./screens";

const open = usePages();

const photos = pairConfig("bbbb000000000001", "/home/bob/Photos");
const docs = pairConfig("bbbb000000000002", "/home/bob/Documents", { mode: "backup" });
const idle = (pairs: Json[], over: Json = {}) =>
  status({ state: "idle", detail: "", pairs: pairs.map((c) => pairView(c)), conflicts: [], problems: [], lastSync: null, ...over });
const pass = (over: Json = {}) => ({
  pair: photos.id,
  phase: "syncing",
  done: 1,
  total: 3,
  bytesDone: 0,
  bytesTotal: 0,
  bytesMoving: 0,
  uploads: 3,
  downloads: 0,
  startedAt: fixtureNow - 1000,
  ...over,
});
const download = { pair: photos.id, rel: "docs/report.pdf", upload: false, done: 10, total: 100 };

const headline = (p: TestPage) => p.page.locator("main h1");
const dot = (p: TestPage) => p.page.locator("main h1").locator("xpath=preceding-sibling::span[1]").getAttribute("class");
const card = (p: TestPage) => ({
  headline: headline(p).textContent(),
  detail: p.page.locator("main h1").locator("xpath=../following-sibling::p[1]").textContent(),
  dot: dot(p),
});

async function read(p: TestPage) {
  const c = card(p);
  return [await c.headline, await c.detail, (await c.dot)!.replace("size-2 shrink-0 rounded-full ", "")];
}

describe("the status card", () => {
  it.each<[string, Json, Json | null, Json | null, [string, string, string]]>([
    ["no status, one pair", snap(fresh, { pairs: [photos] }), null, null, ["Starting…", "Connecting to Zorv…", "bg-zinc-400"]],
    [
      "no pair, idle",
      snap(fresh, { status: idle([]) }),
      null,
      null,
      ["Ready to sync", "Signed in to zorv.lan:8080. Add a folder to start.", "bg-emerald-500"],
    ],
    [
      "no pair, a scheme in capitals",
      snap(fresh, { serverUrl: "HTTPS://ZORV.LAN", status: idle([]) }),
      null,
      null,
      ["Ready to sync", "Signed in to HTTPS://ZORV.LAN. Add a folder to start.", "bg-emerald-500"],
    ],
    [
      "no pair, offline",
      snap(fresh, { status: idle([], { state: "offline", detail: "Can't reach the server" }) }),
      null,
      null,
      ["Offline", "Can't reach the server", "bg-red-500"],
    ],
    [
      "signed out",
      snap(fresh, { pairs: [photos], status: idle([photos], { state: "error", signedOut: true, detail: "Signed out: sign in again" }) }),
      null,
      null,
      ["Signed out", "Signed out: sign in again", "bg-red-500"],
    ],
    [
      "signed out with a transfer still reported",
      snap(fresh, { pairs: [photos], status: idle([photos], { state: "error", signedOut: true, detail: "Signed out: sign in again" }) }),
      null,
      download,
      ["Signed out", "Signed out: sign in again", "bg-accent-500 animate-pulse"],
    ],
    [
      "idle with a last sync",
      snap(fresh, { pairs: [photos], status: idle([photos], { lastSync: fixtureNow - 5 * 60_000 }) }),
      null,
      null,
      ["Up to date", "Last synced 5 min ago", "bg-emerald-500"],
    ],
    ["idle without one", snap(fresh, { pairs: [photos], status: idle([photos]) }), null, null, ["Up to date", "Everything is in sync", "bg-emerald-500"]],
    // The engine is idle while a pair's items wait for their retry: not up to date.
    [
      "idle while a pair waits, with a last sync",
      snap(fresh, {
        pairs: [photos, docs],
        status: status({
          state: "idle",
          detail: "Up to date",
          pairs: [pairView(photos, { state: "waiting" }), pairView(docs)],
          conflicts: [],
          problems: [],
          lastSync: fixtureNow - 5 * 60_000,
        }),
      }),
      null,
      null,
      ["Waiting to sync", "Last synced 5 min ago", "bg-zinc-400"],
    ],
    [
      "idle while a pair waits, never synced",
      snap(fresh, {
        pairs: [photos],
        status: status({ state: "idle", detail: "Up to date", pairs: [pairView(photos, { state: "waiting" })], conflicts: [], problems: [], lastSync: null }),
      }),
      null,
      null,
      ["Waiting to sync", "Not synced yet", "bg-zinc-400"],
    ],
    [
      "syncing without progress",
      snap(fresh, { pairs: [photos], status: idle([photos], { state: "syncing" }) }),
      null,
      null,
      ["Syncing", "Syncing changes…", "bg-accent-500 animate-pulse"],
    ],
    [
      "attention",
      snap(fresh, { pairs: [photos], status: idle([photos], { state: "attention", detail: "1 folder needs a decision" }) }),
      null,
      null,
      ["Needs your attention", "1 folder needs a decision", "bg-amber-500"],
    ],
    [
      "a download without a shown progress",
      snap(fresh, { pairs: [photos], status: idle([photos]) }),
      pass(),
      download,
      ["Syncing", "Downloading report.pdf", "bg-accent-500 animate-pulse"],
    ],
    [
      "a long pass of two pairs",
      snap(fresh, { pairs: [photos, docs], status: idle([photos, docs]) }),
      pass({ total: 5, done: 2, uploads: 5 }),
      null,
      ["Syncing", "Uploading 2 of 5 files in Photos", "bg-accent-500 animate-pulse"],
    ],
    [
      "a long pass of one pair",
      snap(fresh, { pairs: [photos], status: idle([photos]) }),
      pass({ total: 5, done: 2, uploads: 5 }),
      null,
      ["Syncing", "Uploading 2 of 5 files", "bg-accent-500 animate-pulse"],
    ],
  ])("with %s", async (_name, s, progress, transfer, want) => {
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: s } } });
    await headline(p).waitFor();
    if (progress) await p.emit("progress", progress);
    if (transfer) await p.emit("transfer", transfer);
    if (progress || transfer) await p.page.getByText(want[1]).first().waitFor();
    expect(await read(p)).toEqual(want);
    const noStatus = (s as { status: unknown }).status === null;
    if (noStatus) expect(await p.page.locator("main .border-amber-200, main .border-red-200").count()).toBe(0);
    if (transfer && !progress?.total) {
      // The transfer card, not the pass panel.
      await p.page.getByText("10 B of 100 B").waitFor();
    }
  });

  it("brings the panel, the headline and the spinning logo only once a short pass has run 1.5 s", async () => {
    const s = snap(fresh, { pairs: [photos], status: idle([photos]) });
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: s } } });
    await headline(p).waitFor();
    await p.emit("progress", pass());
    await p.page.waitForFunction(() => window.__fake.listeners("progress") > 0);
    expect(await read(p)).toEqual(["Up to date", "Everything is in sync", "bg-emerald-500"]);
    expect(await p.page.locator("main zorv-logo[loading]").count()).toBe(0);
    await p.page.clock.runFor(501);
    // Nothing redraws on a timer: the next event's drawing shows the pass.
    await p.emit("progress", pass({ done: 2 }));
    await p.page.getByText("Uploading 2 of 3 files").first().waitFor();
    expect(await headline(p).textContent()).toBe("Syncing");
    await p.page.locator("main zorv-logo[loading]").waitFor();
  });

  it("offers Resume and no Sync now while paused, and no Sync now without pairs", async () => {
    const p = await open({ answers: { snapshot: { reply: snap(signedIn, { paused: true }) } } });
    const resume = p.page.getByRole("button", { name: "Resume" });
    await resume.waitFor();
    expect(await resume.locator("svg.lucide-play").count()).toBe(1);
    expect(await p.page.getByRole("button", { name: "Sync now" }).isDisabled()).toBe(true);
    await p.emit("snapshot", snap(fresh, { status: idle([]) }));
    await p.page.getByRole("button", { name: "Pause" }).waitFor();
    expect(await p.page.getByRole("button", { name: "Sync now" }).isDisabled()).toBe(true);
    await p.page.getByRole("heading", { name: "Choose a folder to sync" }).waitFor();
  });
});

describe("what waits for the user", () => {
  const gone = pairView(pairConfig("cccc000000000009", "/home/bob/Old"), { hold: { kind: "remoteMissing" }, remotePath: "/Old/Stuff" });
  const held = snap(fresh, {
    pairs: [photos, docs],
    status: idle([], {
      pairs: [
        pairView(photos, { hold: { kind: "deletes", count: 1 } }),
        pairView(docs, { hold: { kind: "localMissing" } }),
        gone,
      ],
      problems: [
        { pair: photos.id, rel: "a/report.docx", reason: "still being written" },
        { pair: photos.id, rel: "b.txt", reason: "a file with this name exists on the server" },
        { pair: docs.id, rel: "b.txt", reason: "name not allowed" },
        { pair: docs.id, rel: "c.tmp", reason: "open in another program" },
      ],
      conflicts: [
        { pair: photos.id, rel: "x.txt", conflictId: "c1" },
        { pair: photos.id, rel: "y.txt", conflictId: "c2" },
        { pair: docs.id, rel: "z.txt", conflictId: "c3" },
      ],
    }),
  });
  const titles = (p: TestPage) => p.page.locator("main [role=group]").evaluateAll((gs) => gs.map((g) => g.getAttribute("aria-label")));

  it("shows the three holds, the conflicts and the problems, each with its text", async () => {
    const p = await open({ answers: { snapshot: { reply: held } } });
    await p.page.getByText("4 items can't sync").waitFor();
    expect(await titles(p)).toEqual([
      "1 file deleted from Photos",
      "Documents is missing",
      "Old's folder was removed from Zorv",
      "3 conflicts",
    ]);
    await p.page.getByText("/home/bob/Documents can't be found. If it's on a drive that's unplugged").waitFor();
    await p.page.getByText("Computer › Old › Stuff no longer exists on the server, so this folder is paused.").waitFor();
    const lines = await p.page.locator("main li").evaluateAll((ls) => ls.map((l) => [...l.children].map((c) => c.textContent)));
    expect(lines).toEqual([
      ["a/report.docx", "still being written"],
      ["b.txt", "a file with this name exists on the server"],
      ["b.txt", "name not allowed"],
      ["c.tmp", "open in another program"],
    ]);
    await p.emit("snapshot", snap(held, { status: { ...(held.status as Json), pairs: [pairView(photos, { hold: { kind: "deletes", count: 1234 } })] } }));
    await p.page.getByRole("group", { name: "1,234 files deleted from Photos" }).waitFor();
    expect(await titles(p)).toEqual(["1,234 files deleted from Photos", "3 conflicts"]);
  });

  it("offers to upload again, or delete here, files the server no longer lists", async () => {
    const goneThere = snap(held, {
      status: { ...(held.status as Json), pairs: [pairView(photos, { hold: { kind: "deletes", count: 30, here: true } })] },
    });
    const p = await open({ answers: { snapshot: { reply: goneThere }, resolve_deletes: { reply: null } } });
    await p.page.getByRole("group", { name: "30 files of Photos deleted in Zorv" }).waitFor();
    await p.page.getByText("Your files here are untouched; deleting them here moves them to the Trash.").waitFor();
    await p.page.getByRole("button", { name: "Upload them again" }).click();
    await p.page.getByRole("button", { name: "Delete them here too" }).click();
    await waitForCalls(p, "resolve_deletes", 2);
    expect((await p.calls("resolve_deletes")).map((c) => c.args)).toEqual([
      { id: photos.id, choice: "restore" },
      { id: photos.id, choice: "delete" },
    ]);
  });

  it("answers the holds and the conflicts with their commands", async () => {
    const p = await open({
      answers: {
        snapshot: { reply: held },
        resolve_deletes: { reply: null },
        reconnect_pair: { reply: snap(held, { username: "after reconnect" }) },
        open_web: { reply: null },
      },
    });
    await p.page.getByRole("button", { name: "Restore them here" }).click();
    await p.page.getByRole("button", { name: "Delete them in Zorv too" }).click();
    await waitForCalls(p, "resolve_deletes", 2);
    // resolve_deletes replies null: the alert stays until a snapshot drops the hold.
    expect(await p.page.getByRole("group", { name: "1 file deleted from Photos" }).count()).toBe(1);
    await p.page.getByRole("button", { name: "Upload this folder again" }).click();
    await p.page.getByText("after reconnect", { exact: true }).waitFor();
    await p.page.getByRole("button", { name: "Resolve in Zorv" }).click();
    await waitForCalls(p, "open_web", 1);
    expect([
      ...(await p.calls("resolve_deletes")).map((c) => c.args),
      ...(await p.calls("reconnect_pair")).map((c) => c.args),
      ...(await p.calls("open_web")).map((c) => c.args),
    ]).toEqual([
      { id: photos.id, choice: "restore" },
      { id: photos.id, choice: "delete" },
      { id: "cccc000000000009" },
      { route: "/conflicts" },
    ]);
    await p.page.getByRole("button", { name: "Details" }).click();
    await p.page.locator('main[data-view="conflicts"]').waitFor();
  });

  it("signs in again through sign_out, which ends on the sign-in screen", async () => {
    const out = snap(fresh, { pairs: [photos], status: idle([photos], { state: "error", signedOut: true, detail: "Signed out: sign in again" }) });
    const p = await open({ answers: { snapshot: { reply: out }, sign_out: { reply: signedOut } } });
    await p.page.getByRole("group", { name: "Zorv Sync was signed out" }).waitFor();
    await p.page.getByRole("button", { name: "Sign in again" }).click();
    await p.page.getByRole("heading", { name: "Sign in to Zorv" }).waitFor();
  });
});

describe("the pairs", () => {
  it.each([
    ["one pair", 0, [photos]],
    ["two pairs", 1, [photos, docs]],
  ])("with %s a shown pass puts %d bars under the pass's row", async (_name, bars, pairs) => {
    const s = snap(fresh, { pairs, status: idle(pairs) });
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: s }, open_local: { reply: null } } });
    await p.emit("progress", pass({ total: 5, done: 2, uploads: 5, bytesTotal: 1000, bytesDone: 500 }));
    const row = p.page.getByRole("button", { name: /^Photos/ });
    await row.getByText("Uploading 2 of 5 · 50%").waitFor();
    expect(await row.textContent()).toBe("PhotosComputer › Photos · Two-wayUploading 2 of 5 · 50%");
    expect(await row.locator("xpath=following-sibling::div").count()).toBe(bars);
    if (bars) expect(await p.page.getByRole("button", { name: /^Documents/ }).textContent()).toContain("Computer › Documents · Back up only");
    await row.click();
    await waitForCalls(p, "open_local", 1);
    expect((await p.calls("open_local"))[0]!.args).toEqual({ pair: photos.id, rel: "" });
  });

  it("opens the Folders view with the form from the empty card", async () => {
    const p = await open({ answers: { snapshot: { reply: fresh }, list_remote: { reply: [] } } });
    await p.page.getByRole("button", { name: "Add a folder" }).click();
    await p.page.getByRole("heading", { name: "Add a folder" }).waitFor();
  });
});

describe("actions", () => {
  it("keeps only the pressed button busy while its call never answers, and shows a failure under the card", async () => {
    const s = snap(fresh, { pairs: [photos], status: idle([photos]) });
    const p = await open({ answers: { snapshot: { reply: s }, set_paused: [{ never: true }], sync_now: { error: "not signed in" } } });
    await p.page.getByRole("button", { name: "Pause" }).click();
    await p.page.getByRole("button", { name: "Pause", disabled: true }).waitFor();
    expect(await p.page.getByRole("button", { name: "Sync now" }).isEnabled()).toBe(true);
    // A second action takes the busy key over; its failure empties it and shows the text.
    await p.page.getByRole("button", { name: "Sync now" }).click();
    await p.page.getByRole("alert").filter({ hasText: "not signed in" }).waitFor();
    expect(await p.page.getByRole("button", { name: "Pause" }).isEnabled()).toBe(true);
    expect((await p.calls("set_paused")).map((c) => c.args)).toEqual([{ paused: true }]);
  });
});
