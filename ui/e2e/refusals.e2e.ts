// Every refusal text of the program's commands shows unchanged in the
// ErrorNote of the view that called, and nothing the user typed or chose is
// lost: one row per calling view and command, each with all its texts.

import { describe, expect, it } from "vitest";
import { usePages } from "./common";
import { keyed, type Answers } from "./fakeBridge";
import { fixture, type TestPage } from "./harness";
import { bobsFolders, fresh, goTo, pairConfig, pairView, signedIn, signedOut, snap, status } from "./screens";

const open = usePages();

const photos = pairConfig("eeee000000000001", "/home/bob/Photos");
const bobWithPair = snap(fresh, {
  pairs: [photos],
  status: status({ state: "idle", pairs: [pairView(photos, { hold: { kind: "remoteMissing" } })], conflicts: [], problems: [] }),
});
const deletesHeld = snap(bobWithPair, {
  status: status({ state: "idle", pairs: [pairView(photos, { hold: { kind: "deletes", count: 300 } })], conflicts: [], problems: [] }),
});

/** The values of every field and choice in the content area, in order. */
const fields = (p: TestPage) =>
  p.page.evaluate(() =>
    [...document.querySelectorAll("#root input, #root select, #root [role=radio]")].map((el) =>
      el instanceof HTMLInputElement || el instanceof HTMLSelectElement ? el.value : el.getAttribute("aria-checked"),
    ),
  );

interface Row {
  answers: Answers;
  command: string;
  texts: string[];
  /** Brings the view to where the call is made, with the user's input in place. */
  prepare: (p: TestPage) => Promise<void>;
  /** Makes the call once. */
  act: (p: TestPage) => Promise<void>;
  /** The fields after a refusal, from those before (default: unchanged). */
  after?: (before: unknown[]) => unknown[];
  /** Where the note must show (a locator of the calling view). */
  scope?: (p: TestPage) => ReturnType<TestPage["page"]["locator"]>;
}

const press = (name: string, exact = false) => (p: TestPage) => p.page.getByRole("button", { name, exact }).first().click();

const rows: [string, Row][] = [
  [
    "sign_in on the sign-in screen",
    {
      answers: { snapshot: { reply: signedOut } },
      command: "sign_in",
      texts: [
        "Enter your Zorv server's address",
        "Can't reach https://zorv.example.com. Check the address and your connection.",
        "Wrong username or password",
        "the server didn't return a device token (is it up to date?)",
        "can't store the sign-in token in the keyring",
        "This account is locked",
      ],
      prepare: async (p) => {
        await p.page.getByLabel("Password", { exact: true }).fill("secret");
        await p.page.getByLabel("Name for this computer").fill("Bob's laptop");
      },
      act: press("Sign in"),
    },
  ],
  [
    "sign_in in the code step",
    {
      answers: { snapshot: { reply: signedOut } },
      command: "sign_in",
      texts: ["That code is wrong. Use the newest code from your app, or a recovery code."],
      prepare: async (p) => {
        await p.setAnswers({ snapshot: { reply: signedOut }, sign_in: { error: "two_factor_required: Enter the code from your authenticator app" } });
        await p.page.getByLabel("Password", { exact: true }).fill("secret");
        await press("Sign in")(p);
        await p.page.getByLabel("Code from your authenticator app").fill("123456");
      },
      act: async (p) => {
        await p.page.getByLabel("Code from your authenticator app").fill("123456");
        await press("Sign in")(p);
      },
      // A wrong code empties the code field for the next one, and only that.
      after: (before) => before.map((v, i) => (i === 3 ? "" : v)),
    },
  ],
  [
    "add_pair on the add-folder form",
    {
      answers: { snapshot: { reply: fresh }, ...bobsFolders, list_remote: { reply: fixture("remote-top") } },
      command: "add_pair",
      texts: [
        "not signed in",
        "cannot make an empty path absolute",
        "can't create /media/usb/Work: Permission denied",
        "/media/usb/Work doesn't exist",
        "/media/usb/Work isn't a folder",
        "That folder holds Zorv Sync's own settings, so it can't be synced",
        "/media/usb/Work is already synced, or is inside or around /media/usb",
        "/Team overlaps /Team/Work on the server, which LAPTOP already syncs to",
        "Choose a folder in Computer, e.g. /Documents",
        'A server folder can\'t contain ".."',
        "unknown variant `mirror`, expected `two-way` or `backup`",
      ],
      prepare: async (p) => {
        await goTo(p, "Folders");
        await p.page.getByRole("button", { name: "Add folder" }).click();
        await p.page.getByLabel("Folder on this computer").fill("/media/usb/Work");
        await p.page.getByLabel("Folder in Zorv").fill("/Team/../Work");
        await p.page.getByRole("radio", { name: "Two-way sync" }).click();
        await p.page.getByLabel("If both sides have different files").selectOption("server-wins");
      },
      act: press("Start syncing"),
    },
  ],
  [
    "pick_local_folder on the add-folder form",
    {
      answers: { snapshot: { reply: fresh }, ...bobsFolders, list_remote: { reply: [] } },
      command: "pick_local_folder",
      texts: ["the folder dialog couldn't be shown"],
      prepare: async (p) => {
        await goTo(p, "Folders");
        await p.page.getByRole("button", { name: "Add folder" }).click();
        await p.page.getByLabel("Folder in Zorv").fill("/Mine");
      },
      act: press("Choose…"),
    },
  ],
  [
    "list_remote in the picker",
    {
      answers: { snapshot: { reply: fresh }, ...bobsFolders, [keyed("list_remote", { path: "/" })]: { reply: [] } },
      command: "list_remote",
      texts: ["not signed in", "Can't reach zorv.lan"],
      prepare: async (p) => {
        await goTo(p, "Folders");
        await p.page.getByRole("button", { name: "Add folder" }).click();
        await p.page.getByLabel("Folder in Zorv").fill("/Documents/Work");
      },
      act: async (p) => {
        const d = p.page.getByRole("dialog");
        if (await d.count()) await d.getByRole("button", { name: "Close" }).click();
        await press("Browse…")(p);
      },
      scope: (p) => p.page.getByRole("dialog"),
    },
  ],
  [
    "update_pair pausing on a card",
    {
      answers: { snapshot: { reply: bobWithPair } },
      command: "update_pair",
      texts: ["not signed in", "that folder isn't synced any more"],
      prepare: (p) => goTo(p, "Folders"),
      act: press("Pause this folder"),
    },
  ],
  [
    "update_pair changing the mode on a card",
    {
      answers: { snapshot: { reply: bobWithPair } },
      command: "update_pair",
      texts: ["not signed in", "that folder isn't synced any more"],
      prepare: (p) => goTo(p, "Folders"),
      act: async (p) => {
        const mode = p.page.getByLabel("Mode");
        await mode.selectOption((await mode.inputValue()) === "backup" ? "two-way" : "backup");
      },
    },
  ],
  [
    "remove_pair on a card",
    {
      answers: { snapshot: { reply: bobWithPair } },
      command: "remove_pair",
      texts: ["not signed in", "that folder isn't synced any more"],
      prepare: async (p) => {
        await goTo(p, "Folders");
        await press("Stop syncing this folder")(p);
      },
      act: press("Stop syncing", true),
    },
  ],
  [
    "set_paused on the Overview",
    { answers: { snapshot: { reply: bobWithPair } }, command: "set_paused", texts: ["not signed in"], prepare: async () => {}, act: press("Pause") },
  ],
  [
    "reconnect_pair on the Overview",
    {
      answers: { snapshot: { reply: bobWithPair } },
      command: "reconnect_pair",
      texts: ["not signed in", "that folder isn't synced any more"],
      prepare: async () => {},
      act: press("Upload this folder again"),
    },
  ],
  [
    "resolve_deletes on the Overview",
    {
      answers: { snapshot: { reply: deletesHeld } },
      command: "resolve_deletes",
      texts: ["unknown choice restore"],
      prepare: async () => {},
      act: press("Restore them here"),
    },
  ],
  [
    "set_accent in Settings",
    {
      answers: { snapshot: { reply: signedIn }, get_autostart: { reply: true } },
      command: "set_accent",
      texts: ["unknown colour green", "not signed in", "Can't reach zorv.example.com. Check the address and your connection."],
      prepare: (p) => goTo(p, "Settings"),
      act: (p) => p.page.getByRole("radio", { name: "Green" }).click(),
    },
  ],
  [
    "set_order in Settings",
    {
      answers: { snapshot: { reply: signedIn }, get_autostart: { reply: true } },
      command: "set_order",
      texts: ["not signed in", "unknown variant `biggest`, expected one of `newest`, `path`, `smallest`"],
      prepare: (p) => goTo(p, "Settings"),
      act: async (p) => {
        const order = p.page.getByRole("combobox", { name: "Files first" });
        await order.selectOption((await order.inputValue()) === "path" ? "smallest" : "path");
      },
    },
  ],
  [
    "set_autostart in Settings",
    {
      answers: { snapshot: { reply: signedIn }, get_autostart: { reply: true } },
      command: "set_autostart",
      texts: ["can't write ~/.config/autostart/io.travolix.zorv.sync.desktop: Read-only file system"],
      prepare: async (p) => {
        await goTo(p, "Settings");
        await p.page.getByRole("switch", { checked: true }).waitFor();
      },
      act: (p) => p.page.getByRole("switch").click(),
    },
  ],
  [
    "sign_out in Settings",
    {
      answers: { snapshot: { reply: signedIn }, get_autostart: { reply: true } },
      command: "sign_out",
      texts: ["the sync engine didn't stop within 5 s"],
      prepare: async (p) => {
        await goTo(p, "Settings");
        await press("Sign out…")(p);
      },
      act: press("Sign out", true),
    },
  ],
];

describe("refusals", () => {
  it.each(rows)("of %s show unchanged and keep every field", async (_name, row) => {
    const p = await open({ answers: row.answers });
    await p.page.locator("#root > *").first().waitFor();
    await row.prepare(p);
    const before = await fields(p);
    const scope = row.scope?.(p) ?? p.page.locator("#root");
    for (const [i, text] of row.texts.entries()) {
      await p.setAnswers({ ...row.answers, [row.command]: { error: text }, ...(row.command === "list_remote" ? { [keyed("list_remote", { path: "/" })]: { reply: [] } } : {}) });
      await row.act(p);
      await scope.getByRole("alert").filter({ hasText: text }).waitFor();
      // Exactly the text, once, in the calling view; nothing typed or chosen is gone.
      expect(await scope.getByRole("alert").allTextContents()).toEqual([text]);
      expect(await p.page.getByRole("alert").count(), `refusal ${i + 1}`).toBe(1);
      if (row.command !== "list_remote") expect(await fields(p)).toEqual(row.after ? row.after(before) : before);
    }
  });
});
