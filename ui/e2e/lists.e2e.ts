// The Conflicts and Activity screens in Chromium: rows and their two lines,
// the empty states, the commands sent, and the Activity's 30 s tick.

import { describe, expect, it } from "vitest";
import { usePages } from "./common";
import { fixtureNow, waitForCalls, type TestPage } from "./harness";
import { fresh, goTo, pairConfig, pairView, snap, status, type Json } from "./screens";

const open = usePages();

const work = pairConfig("dddd000000000001", "/home/bob/Work");
const withLists = (over: Json) => snap(fresh, { pairs: [work], status: status({ pairs: [pairView(work)], conflicts: [], activity: [], ...over }) });

const rows = (p: TestPage) =>
  p.page.locator("main .divide-y > div").evaluateAll((rs) =>
    rs.map((r) => [...r.querySelectorAll("p")].map((l) => l.textContent)),
  );

describe("the Conflicts screen", () => {
  it("lists each conflict with the pair's name and parent folders, and sends the user on", async () => {
    const s = withLists({
      conflicts: [
        { pair: work.id, rel: "Reports/2024/q1.xlsx", conflictId: "c1" },
        { pair: work.id, rel: "notes.txt", conflictId: "c2" },
        { pair: "ffff000000000000", rel: "lost/x.txt", conflictId: "c3" },
      ],
    });
    const p = await open({ answers: { snapshot: { reply: s }, open_local: { error: "not signed in" }, open_web: { reply: null } } });
    await goTo(p, "Conflicts");
    expect(await rows(p)).toEqual([
      ["q1.xlsx", "Work › Reports › 2024"],
      ["notes.txt", "Work"],
      ["x.txt", " › lost"],
    ]);
    await p.page.getByText("Nothing is overwritten. Each file stays as it is on this computer and in Zorv").waitFor();
    expect(await p.page.getByRole("navigation").getByRole("button", { name: /^Conflicts/ }).textContent()).toBe("Conflicts3");
    await p.page.getByRole("button", { name: "Show in folder" }).first().click();
    await p.page.getByRole("button", { name: "Show in folder" }).first().click();
    await p.page.getByRole("button", { name: "Resolve in Zorv" }).click();
    await waitForCalls(p, "open_web", 1);
    await waitForCalls(p, "open_local", 2);
    expect((await p.calls()).filter((c) => c.name.startsWith("open_")).map((c) => [c.name, c.args])).toEqual([
      ["open_local", { pair: work.id, rel: "Reports/2024/q1.xlsx" }],
      ["open_local", { pair: work.id, rel: "Reports/2024/q1.xlsx" }],
      ["open_web", { route: "/conflicts" }],
    ]);
    // Their failures are not shown here.
    expect(await p.page.getByRole("alert").count()).toBe(0);
  });

  it.each([
    ["no status", snap(fresh, { pairs: [work], status: null })],
    ["no conflicts", withLists({})],
  ])("with %s shows the empty state and no Resolve button", async (_name, s) => {
    const p = await open({ answers: { snapshot: { reply: s } } });
    await goTo(p, "Conflicts");
    await p.page.getByText("No conflicts").waitFor();
    await p.page.getByText("If a file is changed in two places before it syncs, it shows up here.").waitFor();
    expect(await p.page.getByRole("button", { name: "Resolve in Zorv" }).count()).toBe(0);
  });
});

describe("the Activity screen", () => {
  const item = (over: Json) => ({ at: fixtureNow, pair: work.id, rel: "", kind: "info", text: "Synced", ...over });

  it("shows each item's name, text, place and time, its icon by kind, and items with the same time", async () => {
    const s = withLists({
      activity: [
        item({ rel: "Reports/2024/q1.xlsx", kind: "up", text: "Uploaded changes", at: fixtureNow - 44_000 }),
        item({ rel: "", kind: "error", text: "Can't read the folder", at: fixtureNow - 44_000 }),
        item({ rel: "", kind: "info", text: "Checked everything", pair: "ffff000000000000", at: fixtureNow - 3 * 3600_000 }),
        item({ rel: "old.txt", kind: "trash", text: "Moved to the trash" }),
        item({ rel: "older.txt", kind: "delete", text: "Deleted on the server" }),
        item({ rel: "a/b.txt", kind: "teleport", text: "Beamed" }),
        item({ rel: "m.txt", kind: "move", text: "Moved" }),
        item({ rel: "d.txt", kind: "down", text: "Downloaded" }),
        item({ rel: "c.txt", kind: "conflict", text: "Changed here and on the server: resolve it in Zorv" }),
      ],
    });
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: s } } });
    await goTo(p, "Activity");
    const shown = await p.page.locator("main .divide-y > div").evaluateAll((rs) =>
      rs.map((r) => [
        r.querySelector("svg")!.getAttribute("class")!.split(" ")[1],
        ...[...r.querySelectorAll("p, span")].map((l) => l.textContent),
      ]),
    );
    expect(shown).toEqual([
      ["lucide-arrow-up", "q1.xlsx", "Uploaded changes · Work › Reports › 2024", "just now"],
      ["lucide-circle-x", "Can't read the folder", "Work", "just now"],
      ["lucide-info", "Checked everything", "3 h ago"],
      ["lucide-trash", "old.txt", "Moved to the trash · Work", "just now"],
      ["lucide-trash", "older.txt", "Deleted on the server · Work", "just now"],
      ["lucide-info", "b.txt", "Beamed · Work › a", "just now"],
      ["lucide-move-right", "m.txt", "Moved · Work", "just now"],
      ["lucide-arrow-down", "d.txt", "Downloaded · Work", "just now"],
      ["lucide-triangle-exclamation-point", "c.txt", "Changed here and on the server: resolve it in Zorv · Work", "just now"],
    ]);
    expect(await p.page.getByText("q1.xlsx").getAttribute("title")).toBe("Reports/2024/q1.xlsx");
  });

  // A row element keeps its entry: a new entry at the top and a repeat of an
  // older one get rows of their own, and no row draws another entry's text in
  // place (WebKitGTK has been seen to leave such a row's old text on screen).
  it("keeps each row element with its entry as newer entries arrive", async () => {
    const files = Array.from({ length: 12 }, (_, i) => item({ rel: `r${12 - i}.bin`, kind: "up", text: "Uploaded" }));
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: withLists({ activity: files }) } } });
    await goTo(p, "Activity");
    await p.page.getByText("r1.bin").waitFor();
    const mark = () =>
      p.page.locator("main .divide-y > div").evaluateAll((rs) =>
        rs.forEach((r) => ((r as HTMLElement & { seen?: string }).seen = r.querySelector("p")!.textContent!)),
      );
    // Each row: what it shows, and what it showed when it was marked (none for a new row).
    const shown = () =>
      p.page
        .locator("main .divide-y > div")
        .evaluateAll((rs) => rs.map((r) => [r.querySelector("p")!.textContent, (r as HTMLElement & { seen?: string }).seen ?? null]));
    await mark();
    const edit = item({ rel: "r10.bin", kind: "down", text: "Downloaded", at: fixtureNow + 1 });
    await p.emit("snapshot", withLists({ activity: [edit, ...files] }));
    await p.page.getByText("Downloaded · Work").waitFor();
    const after = await shown();
    expect(after[0]).toEqual(["r10.bin", null]);
    expect(after.slice(1)).toEqual(files.map((f) => [f.rel, f.rel]));
    // An exact repeat, and the oldest entry falling off the bottom.
    await mark();
    await p.emit("snapshot", withLists({ activity: [edit, edit, ...files.slice(0, 11)] }));
    await p.page.locator("main .divide-y > div").nth(11).waitFor();
    await p.page.getByText("r1.bin").waitFor({ state: "detached" });
    const repeated = await shown();
    expect(repeated.map((r) => r[0])).toEqual(["r10.bin", "r10.bin", ...files.slice(0, 11).map((f) => f.rel)]);
    expect(repeated.filter(([now, was]) => was !== null && was !== now)).toEqual([]);
  });

  it("moves the times on every 30 s while shown, without a new snapshot", async () => {
    const s = withLists({ activity: [item({ rel: "a.txt", at: fixtureNow - 44_000 })] });
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: s } } });
    await goTo(p, "Activity");
    const ago = p.page.locator("main .divide-y span.tabular-nums");
    expect(await ago.textContent()).toBe("just now");
    await p.page.clock.runFor(29_999);
    expect(await ago.textContent()).toBe("just now");
    await p.page.clock.runFor(1);
    await ago.filter({ hasText: "1 min ago" }).waitFor();
    // Coming back to the screen draws the times afresh and starts the timer again.
    await goTo(p, "Conflicts");
    await p.page.clock.runFor(120_000);
    await goTo(p, "Activity");
    await ago.filter({ hasText: "3 min ago" }).waitFor();
    await p.page.clock.runFor(30_000);
    await ago.filter({ hasText: "3 min ago" }).waitFor({ state: "detached" });
    expect(await ago.textContent()).toBe("4 min ago");
  });

  it.each([
    ["no status", snap(fresh, { pairs: [work], status: null })],
    ["no items", withLists({})],
  ])("with %s shows the empty state", async (_name, s) => {
    const p = await open({ answers: { snapshot: { reply: s } } });
    await goTo(p, "Activity");
    await p.page.getByText("Nothing yet").waitFor();
    await p.page.getByText("Uploads, downloads, moves and deletes show up here.").waitFor();
  });
});
