// The add-folder form and the server folder picker in Chromium: what is
// offered and suggested, the linking rule, what is sent, and the picker's
// moves, stale replies and empty listings.

import { describe, expect, it } from "vitest";
import { usePages } from "./common";
import { keyed, type Answers } from "./fakeBridge";
import { fixture, fixtureNow, waitForCalls, type TestPage } from "./harness";
import { bobsFolders, fresh, goTo, pairConfig, snap } from "./screens";

const open = usePages();

const photosHere = pairConfig("1111222233334444", "/home/bob/Photos", { remotePath: "/photos" });
const bob = snap(fresh, { pairs: [photosHere] });
const top = fixture("remote-top") as unknown as unknown[];
const documentsListing = fixture("remote-documents") as unknown as unknown[];

const list = (path: string) => keyed("list_remote", { path });
const baseAnswers: Answers = {
  snapshot: { reply: bob },
  ...bobsFolders,
  [list("/")]: { reply: top },
  [list("/Documents")]: { reply: documentsListing },
  [list("/Documents/Work")]: { reply: [] },
  [keyed("path:join", { parts: ["/home/bob", "Projects"] })]: { reply: "/home/bob/Projects" },
};

async function openForm(answers: Answers = {}, clock = false): Promise<TestPage> {
  const p = await open({ answers: { ...baseAnswers, ...answers }, ...(clock ? { clockAt: fixtureNow } : {}) });
  await goTo(p, "Folders");
  await p.page.getByRole("button", { name: "Add folder" }).click();
  await p.page.getByRole("heading", { name: "Add a folder" }).waitFor();
  return p;
}

const local = (p: TestPage) => p.page.getByLabel("Folder on this computer");
const remote = (p: TestPage) => p.page.getByLabel("Folder in Zorv");
const paths = async (p: TestPage) => [await local(p).inputValue(), await remote(p).inputValue()];
const form = (p: TestPage) => p.page.locator("main").getByRole("heading", { name: "Add a folder" }).locator("..");
const start = (p: TestPage) => p.page.getByRole("button", { name: "Start syncing" });
const dialog = (p: TestPage) => p.page.getByRole("dialog", { name: "Choose a folder in Zorv" });

/** Waits until both fields read `want`. */
async function pathsAre(p: TestPage, want: [string, string]) {
  await p.page.waitForFunction(
    ([l, r]) =>
      (document.getElementById("add-local") as HTMLInputElement).value === l &&
      (document.getElementById("add-remote") as HTMLInputElement).value === r,
    want,
  );
}

describe("the add-folder form", () => {
  it("offers the server folders this computer doesn't sync yet, and suggests its standard folders", async () => {
    const p = await openForm();
    const offered = p.page.getByRole("radiogroup", { name: "Already in Zorv" });
    await offered.getByRole("radio").first().waitFor();
    expect(await offered.ariaSnapshot()).toBe(
      [
        '- radiogroup "Already in Zorv":',
        '  - radio "Documents": Documents Synced by LAPTOP',
        '  - radio "Music": Music Only in Zorv so far',
        '  - radio "Projects": Projects Only in Zorv so far',
      ].join("\n"),
    );
    const chips = form(p).getByRole("button").filter({ has: p.page.locator("svg.lucide-folder") });
    await chips.first().waitFor();
    expect(await start(p).isDisabled()).toBe(true);
    expect(await chips.allTextContents()).toEqual(["Desktop", "Documents", "Pictures"]);
    expect(await local(p).getAttribute("placeholder")).toBe("/home/bob/Documents");
    await offered.getByRole("radio", { name: "Music" }).click();
    await offered.getByRole("radio", { name: "Music", checked: true }).waitFor();
    expect(await offered.getByRole("radio", { checked: true }).count()).toBe(1);
  });

  it.each<[string, (p: TestPage) => Promise<void>, [string, string], string | null, string]>([
    [
      "choosing Documents untouched",
      (p) => p.page.getByRole("radio", { name: "Documents" }).click(),
      ["/home/bob/Documents", "/Documents"],
      "Where Documents goes on this computer.",
      "Documents is already in Zorv",
    ],
    [
      "choosing Projects, which no standard folder matches",
      (p) => p.page.getByRole("radio", { name: "Projects" }).click(),
      ["/home/bob/Projects", "/Projects"],
      "Where Projects goes on this computer.",
      "Projects is already in Zorv",
    ],
    [
      "choosing two offered folders in turn",
      async (p) => {
        await p.page.getByRole("radio", { name: "Documents" }).click();
        await pathsAre(p, ["/home/bob/Documents", "/Documents"]);
        await p.page.getByRole("radio", { name: "Music" }).click();
      },
      ["/home/bob/Music", "/Music"],
      "Where Music goes on this computer.",
      "Music is already in Zorv",
    ],
    [
      "typing a local path into the untouched form",
      (p) => local(p).pressSequentially("/data/Work"),
      ["/data/Work", "/Work"],
      null,
      "Created if it doesn't exist.",
    ],
    [
      "typing a server path, then a local one",
      async (p) => {
        await remote(p).fill("/Backups");
        await local(p).fill("/data/Work");
      },
      ["/data/Work", "/Backups"],
      null,
      "Created if it doesn't exist.",
    ],
    [
      "typing a local path, then choosing an offered folder",
      async (p) => {
        await local(p).fill("/data/Work");
        await p.page.getByRole("radio", { name: "Music" }).click();
      },
      ["/data/Work", "/Music"],
      null,
      "Music is already in Zorv",
    ],
    [
      "clearing the local field after typing",
      async (p) => {
        await local(p).fill("/data/Work");
        await local(p).fill("");
      },
      ["", "/"],
      null,
      "Created if it doesn't exist.",
    ],
    [
      "a suggestion chip",
      (p) => form(p).getByRole("button", { name: "Pictures" }).click(),
      ["/home/bob/Pictures", "/Pictures"],
      null,
      "Created if it doesn't exist.",
    ],
    [
      "a server path of another case",
      (p) => remote(p).fill("music"),
      ["", "music"],
      null,
      "music is already in Zorv",
    ],
  ])("links the paths after %s", async (_name, act, want, localHint, serverHint) => {
    const p = await openForm();
    await p.page.getByRole("radio", { name: "Documents" }).waitFor();
    await act(p);
    await pathsAre(p, want);
    const text = await form(p).textContent();
    expect(localHint === null ? !text!.includes("Where ") : text!.includes(localHint)).toBe(true);
    expect(text).toContain(serverHint);
    // An offered folder is chosen exactly when the server path names it.
    const checked = await p.page.getByRole("radio", { checked: true }).filter({ hasNot: p.page.locator("text=Two-way sync") }).allTextContents();
    const named = ["Documents", "Music", "Projects"].filter((n) => `/${want[1].replace(/^\//, "")}`.toLowerCase() === `/${n.toLowerCase()}`);
    expect(checked.filter((t) => !t.startsWith("Two-way")).map((t) => t.replace(/(Synced by|Only in).*/, ""))).toEqual(named);
  });

  it("shows the chips again when the field is emptied, less a folder synced meanwhile", async () => {
    const p = await openForm();
    await local(p).fill("/data/Work");
    const chip = (name: string) => form(p).getByRole("button", { name, exact: true });
    await chip("Desktop").waitFor({ state: "detached" });
    await p.emit("snapshot", snap(bob, { pairs: [photosHere, pairConfig("5555666677778888", "/home/bob/desktop")] }));
    await local(p).fill("");
    await chip("Documents").waitFor();
    expect(await chip("Desktop").count()).toBe(0);
  });

  it("submits the fields as they stand; Back up only sends computer-wins and keeps the hidden choice", async () => {
    const added = snap(bob, { pairs: [photosHere, pairConfig("9999aaaabbbbcccc", "/data/Work")] });
    const p = await openForm({ add_pair: [{ error: "Choose a folder in Computer, e.g. /Documents" }, { reply: added }] });
    await local(p).fill(" /data/Work ");
    await remote(p).fill("/");
    await p.page.getByLabel("If both sides have different files").selectOption("server-wins");
    await p.page.getByText("Zorv's copies replace this computer's (yours go to the trash).").waitFor();
    await p.page.getByRole("radio", { name: "Back up only" }).click();
    await p.page.getByText("Files you delete here go to Zorv's recycle bin, and edits made elsewhere stay in Zorv.").waitFor();
    expect(await p.page.getByLabel("If both sides have different files").count()).toBe(0);
    await start(p).click();
    await p.page.getByRole("alert").filter({ hasText: "Choose a folder in Computer, e.g. /Documents" }).waitFor();
    expect(await paths(p)).toEqual([" /data/Work ", "/"]);

    await p.page.getByRole("radio", { name: "Two-way sync" }).click();
    expect(await p.page.getByLabel("If both sides have different files").inputValue()).toBe("server-wins");
    await start(p).click();
    await p.page.getByRole("heading", { name: "Add a folder" }).waitFor({ state: "detached" });
    await p.page.getByRole("heading", { name: "Work" }).waitFor();
    expect((await p.calls("add_pair")).map((c) => c.args)).toEqual([
      { local: " /data/Work ", remote: "/", mode: "backup", firstSync: "computer-wins" },
      { local: " /data/Work ", remote: "/", mode: "two-way", firstSync: "server-wins" },
    ]);
    expect(await p.page.getByRole("button", { name: "Add folder" }).isVisible()).toBe(true);
  });

  it.each([
    ["an empty local path", true, "", "/Documents"],
    ["a server path of spaces", true, "/data/Work", "   "],
    ["a local path of spaces", true, "  ", "/Work"],
    ["a server path of /", false, "/data/Work", "/"],
  ])("with %s the submit is disabled: %s", async (_name, disabled, l, r) => {
    const p = await openForm();
    await local(p).fill(l);
    await remote(p).fill(r);
    expect(await start(p).isDisabled()).toBe(disabled);
  });

  it("takes a folder from the dialog, ignores a cancelled one and shows a failure without clearing it", async () => {
    const p = await openForm({
      pick_local_folder: [{ reply: "/srv/shared/Team" }, { reply: null }, { error: "the folder dialog couldn't be shown" }],
      add_pair: { error: "/srv/shared/Team isn't a folder" },
    });
    const choose = p.page.getByRole("button", { name: "Choose…" });
    await choose.click();
    await pathsAre(p, ["/srv/shared/Team", "/Team"]);
    await choose.click();
    await waitForCalls(p, "pick_local_folder", 2);
    await start(p).click();
    await p.page.getByRole("alert").filter({ hasText: "/srv/shared/Team isn't a folder" }).waitFor();
    await choose.click();
    await p.page.getByRole("alert").filter({ hasText: "the folder dialog couldn't be shown" }).waitFor();
    expect(await paths(p)).toEqual(["/srv/shared/Team", "/Team"]);
  });

  it.each<[string, string, Answers]>([
    ["Documents resolved", "/home/bob/Dokumente", { [keyed("path:resolve", { kind: "documents" })]: { reply: "/home/bob/Dokumente" } }],
    ["no Documents folder", "/home/bob/Documents", { [keyed("path:resolve", { kind: "documents" })]: { error: "none" } }],
    [
      "neither Documents nor home",
      "/home/you/Documents",
      { [keyed("path:resolve", { kind: "documents" })]: { error: "none" }, [keyed("path:resolve", { kind: "home" })]: { error: "none" } },
    ],
  ])("with %s the placeholder is %s", async (_name, placeholder, answers) => {
    const p = await openForm(answers);
    await waitForCalls(p, "path:resolve", 4);
    await p.page.locator(`#add-local[placeholder="${placeholder}"]`).waitFor();
  });

  it("offers nothing when the top listing fails, and starts afresh after leaving the view", async () => {
    const p = await openForm({ [list("/")]: { error: "Can't reach zorv.lan" } });
    await local(p).fill("/data/Work");
    await waitForCalls(p, "list_remote", 1);
    expect(await p.page.getByRole("radiogroup", { name: "Already in Zorv" }).count()).toBe(0);
    expect(await p.page.getByRole("alert").count()).toBe(0);
    await goTo(p, "Settings");
    await goTo(p, "Folders");
    await pathsAre(p, ["", ""]);
    await waitForCalls(p, "list_remote", 2);
  });
});

describe("the server folder picker", () => {
  it("opens at the parent of the server path, enters a folder and hands it back, then gives the focus back", async () => {
    const p = await openForm();
    await local(p).fill("/data/Work");
    await remote(p).fill("/Documents/Work");
    const browse = p.page.getByRole("button", { name: "Browse…" });
    await browse.click();
    const d = dialog(p);
    await d.getByRole("button", { name: "Work" }).waitFor();
    expect(await p.page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("dialog");
    expect(await d.getByRole("navigation", { name: "Folder path" }).ariaSnapshot()).toBe(
      ['- navigation "Folder path":', '  - button "Computer"', '  - button "Documents"'].join("\n"),
    );
    await d.getByRole("button", { name: "Computer" }).click();
    await d.getByRole("button", { name: "Music" }).waitFor();
    expect(await d.getByRole("button", { name: "Use this folder" }).isDisabled()).toBe(true);
    await d.getByRole("button", { name: "Documents" }).click();
    await d.getByRole("button", { name: "Work" }).click();
    await d.getByText("No folders inside. Use this folder, or type a new name in the form.").waitFor();
    await d.getByRole("button", { name: "Use this folder" }).click();
    await d.waitFor({ state: "detached" });
    await pathsAre(p, ["/data/Work", "/Documents/Work"]);
    expect(await browse.evaluate((b) => b === document.activeElement)).toBe(true);
    expect((await p.calls("list_remote")).map((c) => c.args.path)).toEqual(["/", "/Documents", "/", "/Documents", "/Documents/Work"]);
  });

  it.each<[string, (p: TestPage) => Promise<void>]>([
    ["Escape", (p) => p.page.keyboard.press("Escape")],
    ["Escape from a button of the dialog", async (p) => {
      await dialog(p).getByRole("button", { name: "Cancel" }).focus();
      await p.page.keyboard.press("Escape");
    }],
    ["the Close button", (p) => dialog(p).getByRole("button", { name: "Close" }).click()],
    ["Cancel", (p) => dialog(p).getByRole("button", { name: "Cancel" }).click()],
    ["a press outside the dialog", (p) => p.page.mouse.click(10, 10)],
  ])("closes on %s without touching the form, and keeps Tab inside while open", async (_name, close) => {
    const p = await openForm();
    await remote(p).fill("/Music");
    await p.page.getByRole("button", { name: "Browse…" }).click();
    await dialog(p).getByRole("button", { name: "Documents" }).waitFor();
    const inside = [];
    for (let i = 0; i < 12; i++) {
      await p.page.keyboard.press("Tab");
      inside.push(await p.page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null));
    }
    expect(inside.every(Boolean)).toBe(true);
    await close(p);
    await dialog(p).waitFor({ state: "detached" });
    expect(await paths(p)).toEqual(["", "/Music"]);
  });

  it("shows only the listing of the folder finally reached", async () => {
    const p = await openForm({ [list("/Documents")]: { reply: documentsListing, delayMs: 3000 } }, true);
    await p.page.getByRole("button", { name: "Browse…" }).click();
    const d = dialog(p);
    await d.getByRole("button", { name: "Documents" }).click();
    await waitForCalls(p, "list_remote", 3);
    await d.getByRole("button", { name: "Computer" }).click();
    await d.getByRole("button", { name: "Music" }).waitFor();
    await p.page.clock.runFor(3000);
    await p.page.waitForFunction(() => window.__fake.answered.filter((n) => n === "list_remote").length >= 4);
    // Anything the late reply set off is drawn by the time a later snapshot is.
    await p.emit("snapshot", snap(bob, { username: "bobby" }));
    await p.page.getByText("bobby", { exact: true }).waitFor();
    expect(await d.getByRole("button", { name: "Work" }).count()).toBe(0);
    expect(await d.getByRole("button", { name: "Music" }).count()).toBe(1);
  });

  it.each<[string, Answers, string[], string]>([
    ["an empty root", { [list("/")]: { reply: [] } }, [], "Nothing in Computer yet."],
    ["an empty folder", { [list("/Music")]: { reply: [] } }, ["Music"], "No folders inside. Use this folder, or type a new name in the form."],
    ["a failed listing", { [list("/Music")]: { error: "Can't reach zorv.lan" } }, ["Music"], "Can't reach zorv.lan"],
  ])("with %s shows only its text", async (_name, answers, segments, text) => {
    const p = await openForm(answers);
    await remote(p).fill(segments.length ? `/${segments.join("/")}/x` : "");
    await p.page.getByRole("button", { name: "Browse…" }).click();
    const body = dialog(p).locator(".h-64");
    await body.getByText(text).waitFor();
    expect((await body.textContent())!.trim()).toBe(text);
  });

  it("clears a listing's failure when a later listing succeeds", async () => {
    const p = await openForm({ [list("/Music")]: { error: "Can't reach zorv.lan" } });
    await remote(p).fill("/Music/x");
    await p.page.getByRole("button", { name: "Browse…" }).click();
    await dialog(p).getByRole("alert").waitFor();
    await dialog(p).getByRole("button", { name: "Computer" }).click();
    await dialog(p).getByRole("button", { name: "Documents" }).waitFor();
    expect(await dialog(p).getByRole("alert").count()).toBe(0);
  });
});
