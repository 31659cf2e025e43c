// The Settings screen in Chromium: the accent picker's flash and revert,
// start at sign-in, the transfer order, sign-out and the facts shown.

import { describe, expect, it } from "vitest";
import { usePages } from "./common";
import type { Answers } from "./fakeBridge";
import { fixtureNow, waitForCalls, type TestPage } from "./harness";
import { goTo, signedIn, snap } from "./screens";

const open = usePages();

const accentAttr = (p: TestPage) => p.page.evaluate(() => document.documentElement.dataset.accent);
const picker = (p: TestPage) => p.page.getByRole("radiogroup", { name: "Accent colour" });
const chosen = (p: TestPage) =>
  picker(p)
    .getByRole("radio", { checked: true })
    .evaluateAll((rs) => rs.map((r) => r.getAttribute("aria-label")));
const autostart = (p: TestPage) => p.page.getByRole("switch", { name: "Start Zorv Sync when you sign in" });

async function openSettings(answers: Answers, base = signedIn, clock = false): Promise<TestPage> {
  const p = await open({
    answers: { snapshot: { reply: base }, get_autostart: { reply: false }, ...answers },
    ...(clock ? { clockAt: fixtureNow } : {}),
  });
  await goTo(p, "Settings");
  return p;
}

describe("the accent picker", () => {
  it("flashes the pressed colour at once and returns to the colour at the press when the server refuses", async () => {
    const p = await openSettings({ set_accent: { error: "Can't reach zorv.example.com. Check the address and your connection.", delayMs: 2000 } }, signedIn, true);
    expect(await picker(p).ariaSnapshot()).toBe(
      [
        '- radiogroup "Accent colour":',
        '  - radio "Blue"',
        '  - radio "Green"',
        '  - radio "Orange"',
        '  - radio "Red"',
        '  - radio "Purple" [checked]',
      ].join("\n"),
    );
    await picker(p).getByRole("radio", { name: "Green" }).click();
    expect([await accentAttr(p), await chosen(p)]).toEqual(["green", ["Green"]]);
    await p.page.clock.runFor(2000);
    await p.page.getByRole("alert").filter({ hasText: "Can't reach zorv.example.com." }).waitFor();
    expect([await accentAttr(p), await chosen(p)]).toEqual(["purple", ["Purple"]]);
    expect((await p.calls("set_accent")).map((c) => c.args)).toEqual([{ accent: "green" }]);
  });

  it("keeps the new colour from the reply, and sends nothing for the colour already chosen", async () => {
    const p = await openSettings({ set_accent: { reply: snap(signedIn, { accent: "orange" }) } });
    await picker(p).getByRole("radio", { name: "Purple" }).click();
    await picker(p).getByRole("radio", { name: "Orange" }).click();
    await waitForCalls(p, "set_accent", 1);
    await picker(p).getByRole("radio", { name: "Orange", checked: true }).waitFor();
    expect(await accentAttr(p)).toBe("orange");
    await picker(p).getByRole("radio", { name: "Orange" }).click();
    expect((await p.calls("set_accent")).map((c) => c.args)).toEqual([{ accent: "orange" }]);
  });

  it.each([
    ["null", ["Blue"], "blue", null],
    ["a word it doesn't know", [], "blue", "pink"],
  ])("with an accent of %s shows %j chosen and the %s palette", async (_name, shown, palette, accent) => {
    const p = await openSettings({}, snap(signedIn, { accent }));
    await picker(p).waitFor();
    expect([await chosen(p), await accentAttr(p)]).toEqual([shown, palette]);
  });
});

describe("start at sign-in", () => {
  it("is off and disabled until the program answers, then follows what it reads back", async () => {
    const p = await openSettings({ get_autostart: { reply: true, delayMs: 1000 }, set_autostart: [{ reply: false }, { error: "can't write the autostart file" }] }, signedIn, true);
    await autostart(p).waitFor();
    expect([await autostart(p).getAttribute("aria-checked"), await autostart(p).isDisabled()]).toEqual(["false", true]);
    await p.page.clock.runFor(1000);
    await autostart(p).and(p.page.locator('[aria-checked="true"]:enabled')).waitFor();
    await autostart(p).click();
    await autostart(p).and(p.page.locator('[aria-checked="false"]')).waitFor();
    await autostart(p).click();
    await p.page.getByRole("alert").filter({ hasText: "can't write the autostart file" }).waitFor();
    expect(await autostart(p).getAttribute("aria-checked")).toBe("false");
    expect((await p.calls("set_autostart")).map((c) => c.args)).toEqual([{ enabled: false }, { enabled: true }]);
  });

  it("reads as off and stays usable when the program can't tell", async () => {
    const p = await openSettings({ get_autostart: { error: "no autostart folder" }, set_autostart: { reply: true } });
    await autostart(p).and(p.page.locator(":enabled")).waitFor();
    expect([await autostart(p).getAttribute("aria-checked"), await p.page.getByRole("alert").count()]).toEqual(["false", 0]);
    await autostart(p).click();
    await autostart(p).and(p.page.locator('[aria-checked="true"]')).waitFor();
  });
});

describe("the rest of Settings", () => {
  it("sends the chosen order and shows the snapshot's, keeping the old one when refused", async () => {
    const p = await openSettings({ set_order: [{ reply: snap(signedIn, { order: "path" }) }, { error: "not signed in" }] });
    const order = p.page.getByRole("combobox", { name: "Files first" });
    expect(await order.inputValue()).toBe("newest");
    expect(await order.locator("option").allTextContents()).toEqual(["Folder by folder", "Newest first", "Smallest first"]);
    await order.selectOption({ label: "Folder by folder" });
    await p.page.waitForFunction(() => (document.querySelector("select[aria-label='Files first']") as HTMLSelectElement).value === "path");
    await order.selectOption("smallest");
    await p.page.getByRole("alert").filter({ hasText: "not signed in" }).waitFor();
    expect(await order.inputValue()).toBe("path");
    expect((await p.calls("set_order")).map((c) => c.args)).toEqual([{ order: "path" }, { order: "smallest" }]);
  });

  it("confirms a sign-out, cancels without a call, and keeps the confirmation with the error on failure", async () => {
    const p = await openSettings({ sign_out: { error: "the sync engine didn't stop" } });
    const explanation = "Syncing stops and this computer's sign-in is revoked. Your files and folder settings stay; sign in again to carry on.";
    await p.page.getByText("Shown in Zorv as “LAPTOP”.").waitFor();
    await p.page.getByRole("button", { name: "Sign out…" }).click();
    await p.page.getByText(explanation).waitFor();
    await p.page.getByRole("button", { name: "Cancel" }).click();
    await p.page.getByRole("button", { name: "Sign out…" }).waitFor();
    expect(await p.calls("sign_out")).toEqual([]);
    await p.page.getByRole("button", { name: "Sign out…" }).click();
    await p.page.getByRole("button", { name: "Sign out", exact: true }).click();
    await p.page.getByRole("alert").filter({ hasText: "the sync engine didn't stop" }).waitFor();
    expect(await p.page.getByText(explanation).count()).toBe(1);
    expect(await p.page.getByRole("button", { name: "Sign out", exact: true }).isEnabled()).toBe(true);
  });

  it("opens Zorv at the computers page and the log folder, and shows the facts", async () => {
    const p = await openSettings({ open_web: { reply: null }, open_logs: { error: "no file manager" } });
    await p.page.getByRole("button", { name: "Open Zorv" }).click();
    await p.page.getByRole("button", { name: "Open log folder" }).click();
    await waitForCalls(p, "open_logs", 1);
    expect((await p.calls()).filter((c) => c.name.startsWith("open_")).map((c) => [c.name, c.args])).toEqual([
      ["open_web", { route: "/computers" }],
      ["open_logs", {}],
    ]);
    const text = (await p.page.locator("main").innerText()).split("\n").filter((l) => l !== "");
    expect(text).toEqual(
      expect.arrayContaining([
        "ann",
        "https://zorv.example.com",
        "Runs quietly in the system tray and keeps your folders in sync.",
        "Zorv Sync 0.11.1",
        "/home/ann/.local/share/Zorv Sync",
      ]),
    );
    expect(await p.page.getByRole("alert").count()).toBe(0);
  });

  it("starts over when shown again: autostart asked again, confirmation closed, error gone", async () => {
    const p = await openSettings({ sign_out: { error: "not signed in" } });
    await p.page.getByRole("button", { name: "Sign out…" }).click();
    await p.page.getByRole("button", { name: "Sign out", exact: true }).click();
    await p.page.getByRole("alert").waitFor();
    await goTo(p, "Activity");
    await goTo(p, "Settings");
    await p.page.getByRole("button", { name: "Sign out…" }).waitFor();
    expect(await p.page.getByRole("alert").count()).toBe(0);
    await waitForCalls(p, "get_autostart", 2);
  });
});
