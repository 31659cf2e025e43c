// The Folders screen in Chromium: the cards, their order and status, and
// each card's actions with its one busy key.

import { describe, expect, it } from "vitest";
import { usePages } from "./common";
import type { Answers } from "./fakeBridge";
import { fixtureNow, waitForCalls, type TestPage } from "./harness";
import { fresh, goTo, pairConfig, pairView, snap, status } from "./screens";

const open = usePages();

const archive = pairConfig("aaaa000000000001", "/home/bob/Archive", { remotePath: "/Documents/Work", mode: "backup" });
const photos2 = pairConfig("aaaa000000000002", "/home/bob/photos 2");
const photos10 = pairConfig("aaaa000000000003", "/media/disk/Photos 10", { paused: true });
const added = pairConfig("aaaa000000000004", "/home/bob/New");
const pairs = [photos10, photos2, archive, added];

const progress = {
  pair: photos2.id,
  phase: "syncing",
  done: 3,
  total: 12,
  bytesDone: 400,
  bytesTotal: 1000,
  bytesMoving: 10,
  uploads: 12,
  downloads: 0,
  startedAt: fixtureNow - 30_000,
};

const four = snap(fresh, {
  pairs,
  status: status({
    state: "syncing",
    pairs: [
      pairView(archive, { lastSync: fixtureNow - 5 * 60_000 }),
      pairView(photos2, { state: "waiting" }),
      pairView(photos10, { state: "paused" }),
    ],
    conflicts: [],
    problems: [],
  }),
  progress,
});

const card = (p: TestPage, name: string) =>
  p.page.locator("main").getByRole("heading", { name, exact: true }).locator("xpath=ancestor::div[contains(@class,'rounded-xl')][1]");

async function openFolders(answers: Answers, clock = false): Promise<TestPage> {
  const p = await open({ answers: { snapshot: { reply: four }, ...answers }, ...(clock ? { clockAt: fixtureNow } : {}) });
  await goTo(p, "Folders");
  await card(p, "Archive").waitFor();
  return p;
}

describe("the Folders screen", () => {
  it("lists the cards by folder name, each with its place, mode and status", async () => {
    const p = await openFolders({}, true);
    expect(await p.page.locator("main h2").allTextContents()).toEqual(["Archive", "New", "photos 2", "Photos 10"]);
    const lines = async (name: string) => (await card(p, name).innerText()).split("\n").filter((l) => l !== "").slice(0, 5);
    expect(await lines("Archive")).toEqual([
      "Archive",
      "Backup only",
      "Up to date · synced 5 min ago",
      "/home/bob/Archive",
      "Computer › Documents › Work",
    ]);
    expect(await card(p, "Archive").getByRole("img", { name: "backs up to" }).count()).toBe(1);
    expect(await card(p, "photos 2").getByRole("img", { name: "syncs with" }).count()).toBe(1);
    expect(await card(p, "photos 2").getByText("Backup only").count()).toBe(0);
    expect(await card(p, "photos 2").getByText("Uploading 3 of 12 · 41%").count()).toBe(1);
    expect(await card(p, "photos 2").locator(".bg-accent-600").count()).toBe(1);
    expect(await card(p, "New").getByText("Starting…").count()).toBe(1);
    expect(await card(p, "New").locator(".bg-accent-600").count()).toBe(0);
    expect(await card(p, "Photos 10").getByText("Paused").count()).toBe(1);
    expect(await card(p, "Photos 10").getByRole("button", { name: "Resume this folder" }).count()).toBe(1);
    expect(await card(p, "Archive").getByTitle("/home/bob/Archive").getAttribute("class")).toContain("selectable");
    expect(await card(p, "Archive").getByLabel("Mode").inputValue()).toBe("backup");
  });

  it("shows the empty state with the form closed, and neither it nor the header's button with the form open", async () => {
    const p = await open({ answers: { snapshot: { reply: fresh }, list_remote: { reply: [] } } });
    await goTo(p, "Folders");
    await p.page.getByText("No folders yet").waitFor();
    await p.page.getByText("Add a folder to start syncing it with Zorv.").waitFor();
    await p.page.getByRole("button", { name: "Add folder" }).click();
    await p.page.getByRole("heading", { name: "Add a folder" }).waitFor();
    expect([await p.page.getByText("No folders yet").count(), await p.page.getByRole("button", { name: "Add folder" }).count()]).toEqual([0, 0]);
    await p.page.getByRole("button", { name: "Cancel" }).click();
    await p.page.getByText("No folders yet").waitFor();
  });

  it("pauses with paused true and mode null, then resumes with paused false", async () => {
    const paused = snap(four, { pairs: [photos10, photos2, { ...archive, paused: true }, added] });
    const p = await openFolders({ update_pair: [{ reply: paused }, { reply: four }] });
    await card(p, "Archive").getByRole("button", { name: "Pause this folder" }).click();
    await card(p, "Archive").getByRole("button", { name: "Resume this folder" }).click();
    await card(p, "Archive").getByRole("button", { name: "Pause this folder" }).waitFor();
    expect((await p.calls("update_pair")).map((c) => c.args)).toEqual([
      { id: archive.id, mode: null, paused: true },
      { id: archive.id, mode: null, paused: false },
    ]);
  });

  it("changes the mode with mode only, the select disabled with a spinner until the reply", async () => {
    const twoWay = snap(four, { pairs: [photos10, { ...photos2, mode: "backup" }, archive, added] });
    const p = await openFolders({ update_pair: { reply: twoWay, delayMs: 2000 } }, true);
    const c = card(p, "photos 2");
    await c.getByLabel("Mode").selectOption("backup");
    await c.getByLabel("Mode").and(p.page.locator(":disabled")).waitFor();
    expect(await c.locator("select + svg.animate-spin").count()).toBe(1);
    expect(await c.getByLabel("Mode").inputValue()).toBe("two-way");
    await p.page.clock.runFor(2000);
    await c.getByText("Backup only", { exact: true }).waitFor();
    expect(await c.getByLabel("Mode").inputValue()).toBe("backup");
    expect(await c.getByLabel("Mode").isEnabled()).toBe(true);
    expect((await p.calls("update_pair")).map((c) => c.args)).toEqual([{ id: photos2.id, mode: "backup", paused: null }]);
  });

  it("keeps the old mode and shows the card's error when the change fails", async () => {
    const p = await openFolders({ update_pair: { error: "that folder isn't synced any more" } });
    const c = card(p, "photos 2");
    await c.getByLabel("Mode").selectOption("backup");
    await c.getByRole("alert").filter({ hasText: "that folder isn't synced any more" }).waitFor();
    expect(await c.getByLabel("Mode").inputValue()).toBe("two-way");
    expect(await card(p, "Archive").getByRole("alert").count()).toBe(0);
  });

  it("stops syncing only after the confirmation; a failure keeps it open with the error", async () => {
    const without = snap(four, { pairs: [photos10, photos2, added] });
    const p = await openFolders({ remove_pair: [{ error: "not signed in" }, { reply: without }] });
    const c = card(p, "Archive");
    await c.getByRole("button", { name: "Stop syncing this folder" }).click();
    await c.getByText("Stop syncing Archive? The files stay where they are, both on this computer and in Zorv.").waitFor();
    await c.getByRole("button", { name: "Cancel" }).click();
    await c.getByText("Stop syncing Archive?").waitFor({ state: "detached" });
    expect(await p.calls("remove_pair")).toEqual([]);
    await c.getByRole("button", { name: "Stop syncing this folder" }).click();
    await c.getByRole("button", { name: "Stop syncing", exact: true }).click();
    await c.getByRole("alert").filter({ hasText: "not signed in" }).waitFor();
    expect(await c.getByText("Stop syncing Archive?").count()).toBe(1);
    await c.getByRole("button", { name: "Stop syncing", exact: true }).click();
    await c.waitFor({ state: "detached" });
    expect((await p.calls("remove_pair")).map((c) => c.args)).toEqual([{ id: archive.id }, { id: archive.id }]);
  });

  it("keeps one busy key per card: a call that never answers leaves the other controls usable", async () => {
    const p = await openFolders({ update_pair: [{ never: true }, { reply: four }] });
    const c = card(p, "Archive");
    await c.getByRole("button", { name: "Pause this folder" }).click();
    await c.getByRole("button", { name: "Pause this folder", disabled: true }).waitFor();
    // Only the pressed control is busy: the other cards, the mode and the stop stay usable.
    expect(await card(p, "photos 2").getByRole("button", { name: "Pause this folder" }).isEnabled()).toBe(true);
    expect(await c.getByLabel("Mode").isEnabled()).toBe(true);
    expect(await c.getByRole("button", { name: "Open folder" }).isEnabled()).toBe(true);
    // A second action takes the busy key over, and its answer clears it.
    await c.getByLabel("Mode").selectOption("two-way");
    await waitForCalls(p, "update_pair", 2);
    await c.getByRole("button", { name: "Pause this folder", disabled: false }).waitFor();
    await c.getByLabel("Mode").and(p.page.locator(":enabled")).waitFor();
    await c.getByRole("button", { name: "Open folder" }).click();
    await waitForCalls(p, "open_local", 1);
    expect((await p.calls("open_local"))[0]!.args).toEqual({ pair: archive.id, rel: "" });
  });
});
