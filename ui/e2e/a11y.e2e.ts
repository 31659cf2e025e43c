// Keyboard and assistive-technology checks of the shell in real Chromium.

import { describe, expect, it } from "vitest";
import { usePages } from "./common";
import { fixture, fixtureNow, type TestPage } from "./harness";

const open = usePages();
const views = ["Overview", "Folders", "Conflicts", "Activity", "Settings"];

const focusedName = (p: TestPage) =>
  p.page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return el && el !== document.body ? (el.getAttribute("aria-label") ?? el.textContent ?? "").trim() : null;
  });

describe("accessibility", () => {
  it.each([
    ["the loader", { snapshot: { never: true } }],
    ["the layout", { snapshot: { reply: fixture("snapshot-signed-in") } }],
    ["the sign-in screen", { snapshot: { reply: fixture("snapshot-signed-out") } }],
  ])("names every button and image on %s", async (_name, answers) => {
    const p = await open({ clockAt: fixtureNow, answers });
    await p.page.locator("#root > *").first().waitFor();
    const tree = await p.page.locator("body").ariaSnapshot();
    const unnamed = tree.split("\n").filter((line) => /- (button|img|link|switch)\s*(\[.*\])?:?\s*$/.test(line));
    expect(unnamed).toEqual([]);
    // An icon-only button (no text of its own) must carry a name.
    const iconOnly = await p.page.evaluate(
      () => [...document.querySelectorAll("button")].filter((b) => !b.hasAttribute("aria-label") && !b.hasAttribute("aria-labelledby") && b.textContent!.trim() === "").length,
    );
    expect(iconOnly).toBe(0);
  });

  it("exposes the views as named buttons with the current one marked", async () => {
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: fixture("snapshot-signed-in") } } });
    const nav = p.page.getByRole("navigation", { name: "Views" });
    await nav.waitFor();
    expect(await nav.ariaSnapshot()).toBe(
      [
        '- navigation "Views":',
        '  - button "Overview"',
        '  - button "Folders"',
        '  - button "Conflicts 2"',
        '  - button "Activity"',
        '  - button "Settings Update available":',
        "    - text: Settings",
        '    - img "Update available"',
      ].join("\n"),
    );
    for (const v of views) {
      await nav.getByRole("button", { name: new RegExp(`^${v}`) }).click();
      const marked = await p.page.locator('[aria-current="page"]').allTextContents();
      expect(marked.map((t) => t.replace(/\d+$/, ""))).toEqual([v]);
    }
  });

  it("moves focus through the views in visual order, with the halo only from the keyboard", async () => {
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: fixture("snapshot-signed-in") } } });
    await p.page.getByRole("navigation").waitFor();
    const seen: (string | null)[] = [];
    for (let i = 0; i < views.length; i++) {
      await p.page.keyboard.press("Tab");
      seen.push(await focusedName(p));
    }
    expect(seen.map((n) => n?.replace(/\d+$/, ""))).toEqual(views);
    await p.page.keyboard.press("Shift+Tab");
    expect(await focusedName(p)).toBe("Activity");

    const halo = () => p.page.evaluate(() => getComputedStyle(document.activeElement!).boxShadow);
    const accent500 = await p.page.evaluate(() => {
      const el = document.createElement("span");
      el.style.color = "var(--color-accent-500)";
      document.body.append(el);
      const c = getComputedStyle(el).color;
      el.remove();
      return c;
    });
    expect(await halo()).toContain(`${accent500} 0px 0px 0px 2px`);

    await p.page.getByRole("button", { name: "Folders" }).click();
    expect(await focusedName(p)).toBe("Folders");
    expect(await halo()).not.toMatch(/ 2px/);
  });
});

describe("accessibility of the screens", () => {
  const signedIn = fixture("snapshot-signed-in");
  const fresh = fixture("snapshot-fresh");
  const remote = { list_remote: { reply: fixture("remote-top") }, get_autostart: { reply: true } };

  async function show(p: TestPage, view: string, then?: string) {
    await p.page.getByRole("navigation", { name: "Views" }).getByRole("button", { name: new RegExp(`^${view}`) }).click();
    await p.page.locator(`main[data-view="${view.toLowerCase()}"] h1`).waitFor();
    if (then) {
      await p.page.getByRole("button", { name: then }).click();
      await p.page.getByRole("heading", { name: "Add a folder" }).waitFor();
    }
  }

  /** Lines of the accessibility tree for a control without a name. */
  async function unnamed(p: TestPage) {
    const tree = await p.page.locator("body").ariaSnapshot();
    return tree.split("\n").filter((line) => /- (button|img|link|switch|radio|textbox|combobox)\s*(\[.*\])?:?\s*$/.test(line));
  }

  it.each<[string, Record<string, unknown>, string, string | undefined]>([
    ["the Overview", signedIn, "Overview", undefined],
    ["Folders", signedIn, "Folders", undefined],
    ["the add-folder form", fresh, "Folders", "Add folder"],
    ["Conflicts", signedIn, "Conflicts", undefined],
    ["Activity", signedIn, "Activity", undefined],
    ["Settings", signedIn, "Settings", undefined],
  ])("names every control and image of %s", async (_name, snapshot, view, then) => {
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: snapshot }, ...remote } });
    await show(p, view, then);
    if (then) await p.page.getByRole("radio", { name: "Documents" }).waitFor();
    expect(await unnamed(p)).toEqual([]);
  });

  /** Tabs through the content area: each stop's name, and whether it shows a focus halo or ring. */
  async function tabStops(p: TestPage, count: number) {
    const stops: [string, boolean][] = [];
    for (let i = 0; i < count; i++) {
      await p.page.keyboard.press("Tab");
      stops.push(
        await p.page.evaluate(() => {
          const el = document.activeElement as HTMLElement;
          const labelled = el.getAttribute("aria-labelledby");
          const name =
            el.getAttribute("aria-label") ??
            (labelled ? document.getElementById(labelled.split(" ")[0]!)?.textContent : null) ??
            ((el as HTMLInputElement).labels?.[0]?.textContent || el.textContent || "");
          // A field inside a bordered box (the server path's) shows its focus on the box.
          const ringed = (e: Element | null) => {
            if (!e) return false;
            const style = getComputedStyle(e);
            return style.boxShadow !== "none" || (style.outlineStyle !== "none" && style.outlineWidth !== "0px");
          };
          const visible = ringed(el) || (el.tagName === "INPUT" && ringed(el.parentElement));
          return [name.trim(), visible] as [string, boolean];
        }),
      );
    }
    return stops;
  }

  it("tabs through the add-folder form in visual order, with a visible focus on every stop", async () => {
    const p = await open({ answers: { snapshot: { reply: fresh }, ...remote } });
    await show(p, "Folders", "Add folder");
    await p.page.getByRole("radio", { name: "Documents" }).waitFor();
    await p.page.getByRole("navigation", { name: "Views" }).getByRole("button", { name: "Settings" }).focus();
    const stops = await tabStops(p, 12);
    expect(stops.map((s) => s[0])).toEqual([
      "Documents",
      "Music",
      "Photos",
      "Projects",
      "Folder on this computer",
      "Choose…",
      "Folder in Zorv",
      "Browse…",
      "Two-way sync",
      "Back up only",
      "If both sides have different files",
      // "Start syncing" is disabled until both paths are filled in: no stop.
      "Cancel",
    ]);
    expect(stops.filter((s) => !s[1]).map((s) => s[0])).toEqual([]);
    await p.page.keyboard.press("Tab");
    expect(await p.page.evaluate(() => document.activeElement?.closest("main") ?? null)).toBeNull();
  });

  it("tabs through Settings in visual order, with a visible focus on every stop", async () => {
    const p = await open({ answers: { snapshot: { reply: signedIn }, ...remote } });
    await show(p, "Settings");
    await p.page.getByRole("switch", { checked: true }).waitFor();
    await p.page.getByRole("navigation", { name: "Views" }).getByRole("button", { name: /^Settings/ }).focus();
    const stops = await tabStops(p, 11);
    expect(stops).toEqual([
      ["Open Zorv", true],
      ["Blue", true],
      ["Green", true],
      ["Orange", true],
      ["Red", true],
      ["Purple", true],
      ["Sign out…", true],
      ["Start Zorv Sync when you sign in", true],
      ["Files first", true],
      ["Update now", true],
      ["Open log folder", true],
    ]);
  });

  it("marks the mode cards and the accents as radio groups", async () => {
    const p = await open({ answers: { snapshot: { reply: fresh }, ...remote } });
    await show(p, "Folders", "Add folder");
    expect(await p.page.getByRole("radiogroup", { name: "How it syncs" }).ariaSnapshot()).toBe(
      [
        '- radiogroup "How it syncs":',
        '  - radio "Two-way sync" [checked]: Two-way sync Changes on either side are copied to the other.',
        "  - radio \"Back up only\": Back up only Changes here go up to Zorv; nothing comes back.",
      ].join("\n"),
    );
    await p.page.getByRole("radio", { name: "Back up only" }).press("Enter");
    await p.page.getByRole("radio", { name: "Back up only", checked: true }).waitFor();
  });
});
