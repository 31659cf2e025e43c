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
    expect(await p.page.locator("button:not([aria-label]):not(:has(*:not(svg, svg *)))").count()).toBe(0);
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
