// The update banner (Overview) and the update row (Settings) in Chromium:
// every state in both, the percentages, the notes' link, an install failure
// shown only in the view whose button was pressed, and no install from a
// click aimed at the row's button before it turned into "Update now".

import { describe, expect, it } from "vitest";
import { usePages } from "./common";
import { fixtureNow, waitForCalls, type TestPage } from "./harness";
import { goTo, signedIn, snap, type Json } from "./screens";

const open = usePages();

const banner = (p: TestPage) => p.page.locator("main .border-accent-500\\/30");
const row = (p: TestPage) => p.page.getByRole("region", { name: "About" }).locator(".px-4.py-3").first();

interface Case {
  update: Json;
  title: string | null;
  line: string | null;
  row: string;
  button: "Update now" | "Check for updates (busy)" | "Check for updates (disabled)" | "Check for updates";
}

const cases: [string, Case][] = [
  ["idle", { update: { state: "idle" }, title: null, line: null, row: "Updates come from your Zorv server.", button: "Check for updates" }],
  ["checking", { update: { state: "checking" }, title: null, line: null, row: "Checking for updates…", button: "Check for updates (busy)" }],
  [
    "upToDate",
    { update: { state: "upToDate", checkedAt: fixtureNow - 2 * 3600_000 }, title: null, line: null, row: "Up to date · checked 2 h ago", button: "Check for updates" },
  ],
  [
    "available",
    {
      update: { state: "available", version: "0.12.0", notes: "" },
      title: "Zorv Sync 0.12.0 is available",
      line: "You have 0.11.1. Syncing pauses for a moment while it installs.",
      row: "Version 0.12.0 is available",
      button: "Update now",
    },
  ],
  [
    "downloading 1 of 3",
    {
      update: { state: "downloading", version: "0.12.0", done: 1, total: 3 },
      title: "Downloading Zorv Sync 0.12.0…",
      line: "33% · 1 B of 3 B",
      row: "Downloading 0.12.0 · 33%",
      button: "Check for updates (disabled)",
    },
  ],
  [
    "downloading 1 of 8",
    { update: { state: "downloading", version: "0.12.0", done: 1, total: 8 }, title: "Downloading Zorv Sync 0.12.0…", line: "13% · 1 B of 8 B", row: "Downloading 0.12.0 · 13%", button: "Check for updates (disabled)" },
  ],
  [
    "downloading 1 of 200",
    { update: { state: "downloading", version: "0.12.0", done: 1, total: 200 }, title: "Downloading Zorv Sync 0.12.0…", line: "1% · 1 B of 200 B", row: "Downloading 0.12.0 · 1%", button: "Check for updates (disabled)" },
  ],
  [
    "downloading above the total",
    { update: { state: "downloading", version: "0.12.0", done: 9, total: 5 }, title: "Downloading Zorv Sync 0.12.0…", line: "100% · 9 B of 5 B", row: "Downloading 0.12.0 · 100%", button: "Check for updates (disabled)" },
  ],
  [
    "downloading without a size",
    { update: { state: "downloading", version: "0.12.0", done: 3565158, total: null }, title: "Downloading Zorv Sync 0.12.0…", line: "3.4 MB", row: "Downloading 0.12.0…", button: "Check for updates (disabled)" },
  ],
  [
    "downloading with a size of 0",
    { update: { state: "downloading", version: "0.12.0", done: 3565158, total: 0 }, title: "Downloading Zorv Sync 0.12.0…", line: "3.4 MB", row: "Downloading 0.12.0…", button: "Check for updates (disabled)" },
  ],
  [
    "installing",
    { update: { state: "installing", version: "0.12.0" }, title: "Installing Zorv Sync 0.12.0…", line: "Zorv Sync restarts by itself in a moment.", row: "Installing 0.12.0…", button: "Check for updates (disabled)" },
  ],
  [
    "a failed check",
    { update: { state: "failed", message: "sign in to check for updates", during: "check" }, title: null, line: null, row: "Couldn't check for updates: sign in to check for updates", button: "Check for updates" },
  ],
  [
    "a failed installation",
    {
      update: { state: "failed", message: "checking the update: the download isn't signed with Zorv's post-quantum update key", during: "install" },
      title: null,
      line: null,
      row: "Update failed: checking the update: the download isn't signed with Zorv's post-quantum update key",
      button: "Check for updates",
    },
  ],
];

async function buttonState(p: TestPage): Promise<string> {
  const b = row(p).getByRole("button");
  const name = (await b.textContent())!;
  if (name === "Update now") return name;
  if (await b.locator("svg.animate-spin").count()) return `${name} (busy)`;
  return (await b.isDisabled()) ? `${name} (disabled)` : name;
}

describe("banner and row", () => {
  it("draw every state", async () => {
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: signedIn }, get_autostart: { reply: false } } });
    const seen: Record<string, unknown> = {};
    const want: Record<string, unknown> = {};
    for (const [name, c] of cases) {
      await p.emit("snapshot", snap(signedIn, { update: c.update, username: name }));
      await goTo(p, "Overview");
      await p.page.getByText(name, { exact: true }).waitFor();
      const shown = (await banner(p).count()) > 0;
      const bar = banner(p).locator(".h-1\\.5 > div");
      const overview = shown
        ? {
            title: await banner(p).locator("p.font-semibold").textContent(),
            line: await banner(p).locator("p.text-sm").first().textContent(),
            bar: (await bar.count()) ? ((await bar.getAttribute("style")) ?? "pulsing") : null,
          }
        : { title: null, line: null, bar: null };
      await goTo(p, "Settings");
      const line = row(p).locator("p.selectable");
      seen[name] = { ...overview, row: await line.textContent(), red: (await line.getAttribute("class"))!.includes("text-red-600"), button: await buttonState(p) };
      const downloading = c.update.state === "downloading";
      const pct = /^(\d+)%/.exec(c.line ?? "")?.[1];
      want[name] = {
        title: c.title,
        line: c.line,
        bar: downloading ? (pct ? `width: ${pct}%;` : "pulsing") : null,
        row: c.row,
        red: c.update.state === "failed",
        button: c.button,
      };
    }
    expect(seen).toEqual(want);
  });

  it.each([
    ["What's new:\nhttps://zorv.example.com/releases/0.12.0", "https://zorv.example.com/releases/0.12.0", null],
    ["Faster uploads.\n\nFixes a crash on resume.", null, "Faster uploads.\n\nFixes a crash on resume."],
    ["See HTTPS://ZORV.EXAMPLE/NOTES for more.", null, "See HTTPS://ZORV.EXAMPLE/NOTES for more."],
  ])("split the notes %j into the link %j and the text %j", async (notes, link, text) => {
    const s = snap(signedIn, { update: { state: "available", version: "0.12.0", notes } });
    const p = await open({ answers: { snapshot: { reply: s }, open_external: { reply: null } } });
    await banner(p).waitFor();
    const whatsNew = banner(p).getByRole("button", { name: "What's new" });
    expect(await whatsNew.count()).toBe(link ? 1 : 0);
    const shownText = banner(p).locator("p.line-clamp-3");
    expect((await shownText.count()) ? await shownText.evaluate((e) => (e as HTMLElement).innerText) : null).toBe(text);
    if (link) {
      // The address the server chose is shown before it is opened.
      expect(await whatsNew.getAttribute("title")).toBe(link);
      await whatsNew.click();
      await waitForCalls(p, "open_external", 1);
      expect((await p.calls("open_external"))[0]!.args).toEqual({ url: link });
    }
  });
});

describe("installing and checking", () => {
  it("shows an install failure only in the view pressed, and clears it on the next press there", async () => {
    const available = snap(signedIn, { update: { state: "available", version: "0.12.0", notes: "" } });
    const failure = "downloading the update: `Download request failed with status: 404 Not Found`";
    const failed = snap(signedIn, { update: { state: "failed", message: failure, during: "install" } });
    const p = await open({
      answers: {
        snapshot: { reply: available },
        install_update: [{ error: failure }, { error: "Zorv Sync is already up to date" }, { never: true }],
        get_autostart: { reply: false },
      },
    });
    await banner(p).getByRole("button", { name: "Update now" }).click();
    await p.emit("snapshot", failed);
    await p.page.getByRole("alert").filter({ hasText: failure }).waitFor();
    // The banner is gone with the state; its failure note stays in its place.
    expect(await banner(p).count()).toBe(0);
    await goTo(p, "Settings");
    await row(p).getByText(`Update failed: ${failure}`).waitFor();
    expect(await p.page.getByRole("alert").count()).toBe(0);
    // Switching views empties a view's failure text.
    await goTo(p, "Overview");
    expect(await p.page.getByRole("alert").count()).toBe(0);

    await p.emit("snapshot", available);
    await banner(p).getByRole("button", { name: "Update now" }).click();
    await banner(p).getByRole("alert").filter({ hasText: "Zorv Sync is already up to date" }).waitFor();
    await banner(p).getByRole("button", { name: "Update now" }).click();
    await banner(p).getByRole("alert").waitFor({ state: "detached" });
    await waitForCalls(p, "install_update", 3);
    // Neither press locked the button; only snapshots from the program move the banner on.
    expect(await banner(p).getByRole("button", { name: "Update now" }).isEnabled()).toBe(true);
  });

  it("takes no click for a moment when a check's answer turns the row's button into Update now under the pointer", async () => {
    const idle = snap(signedIn, { update: { state: "idle" } });
    const available = snap(signedIn, { update: { state: "available", version: "0.12.0", notes: "" } });
    const p = await open({
      clockAt: fixtureNow,
      answers: { snapshot: { reply: idle }, install_update: { never: true }, check_update: { never: true }, get_autostart: { reply: false } },
    });
    await goTo(p, "Settings");
    const check = row(p).getByRole("button", { name: "Check for updates" });
    await check.waitFor();
    const box = (await check.boundingBox())!;
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    // A press aimed at "Check for updates", released once a background check has landed,
    // even long after.
    await p.page.mouse.move(x, y);
    await p.page.mouse.down();
    await p.emit("snapshot", available);
    await row(p).getByRole("button", { name: "Update now" }).waitFor();
    await p.page.clock.runFor(1000);
    await p.page.mouse.up();
    // A whole click just after the button changed again, before the moment has passed.
    await p.emit("snapshot", idle);
    await check.waitFor();
    await p.emit("snapshot", available);
    await row(p).getByRole("button", { name: "Update now" }).waitFor();
    await p.page.mouse.click(x, y);
    // A second later (longer than the moment) the button takes a click as any other.
    await p.page.clock.runFor(1000);
    await p.page.mouse.click(x, y);
    await waitForCalls(p, "install_update", 1);
    expect(await p.calls("install_update")).toHaveLength(1);
    expect(await p.calls("check_update")).toHaveLength(0);
  });

  it("shows a refusal of the install in the row and takes the check's reply at once", async () => {
    const available = snap(signedIn, { update: { state: "available", version: "0.12.0", notes: "" } });
    const upToDate = snap(signedIn, { update: { state: "upToDate", checkedAt: fixtureNow } });
    const p = await open({
      clockAt: fixtureNow,
      answers: {
        snapshot: { reply: available },
        install_update: { error: "Zorv Sync is already up to date" },
        check_update: { reply: upToDate },
        get_autostart: { reply: false },
      },
    });
    await goTo(p, "Settings");
    await row(p).getByRole("button", { name: "Update now" }).click();
    await row(p).getByRole("alert").filter({ hasText: "Zorv Sync is already up to date" }).waitFor();
    await p.emit("snapshot", snap(signedIn, { update: { state: "failed", message: "offline", during: "check" } }));
    await row(p).getByRole("button", { name: "Check for updates" }).click();
    await row(p).getByText("Up to date · checked just now").waitFor();
    expect(await p.calls("check_update")).toHaveLength(1);
  });
});
