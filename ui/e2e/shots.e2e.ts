// Screenshots of every screen at the window's size, light and dark, saved
// under build/ui-shots/ to be looked at (long screens also whole, as
// "-full"). The page clock is paused so the pictures are steady. Each
// picture also checks that nothing scrolls sideways, and one table checks
// that the primary button takes accent-600 of every accent.

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { usePages } from "./common";
import { keyed, type Answers } from "./fakeBridge";
import { fixture, fixtureNow, shotsDir, type TestPage } from "./harness";
import { bobsFolders, fresh, goTo, signedIn, signedOut } from "./screens";

const open = usePages();

beforeAll(() => mkdirSync(shotsDir, { recursive: true }));

async function noSideScroll(p: TestPage) {
  const overflow = await p.page.evaluate(() =>
    [document.documentElement, document.body, ...document.querySelectorAll("main, [role=dialog] *")]
      .filter((el) => getComputedStyle(el).overflowX !== "hidden" || el.tagName === "MAIN")
      .map((el) => el.scrollWidth - el.clientWidth),
  );
  expect(overflow.filter((d) => d > 0)).toEqual([]);
}

interface Shot {
  name: string;
  answers: Answers;
  /** Brings the page to what the picture shows. */
  show: (p: TestPage) => Promise<void>;
  full?: boolean;
}

const withRemote: Answers = {
  ...bobsFolders,
  [keyed("list_remote", { path: "/" })]: { reply: fixture("remote-top") },
  [keyed("list_remote", { path: "/Documents" })]: { reply: fixture("remote-documents") },
};

const shots: Shot[] = [
  { name: "loader", answers: { snapshot: { never: true } }, show: (p) => p.page.getByRole("img", { name: "Loading" }).waitFor() },
  {
    name: "signin",
    answers: { snapshot: { reply: signedOut } },
    show: (p) => p.page.getByRole("heading", { name: "Sign in to Zorv" }).waitFor(),
  },
  {
    name: "signin-code",
    answers: {
      snapshot: { reply: signedOut },
      sign_in: [{ error: "two_factor_required: Enter the code from your authenticator app" }, { error: "That code is wrong. Use the newest code from your app, or a recovery code." }],
    },
    show: async (p) => {
      await p.page.getByLabel("Password").fill("secret");
      await p.page.getByRole("button", { name: "Sign in" }).click();
      await p.page.getByLabel("Code from your authenticator app").fill("123455");
      await p.page.getByRole("button", { name: "Sign in" }).click();
      await p.page.getByRole("alert").waitFor();
    },
  },
  {
    name: "overview",
    answers: { snapshot: { reply: signedIn } },
    show: (p) => p.page.getByText("Uploading 3 of 12 files in Photos").first().waitFor(),
    full: true,
  },
  {
    name: "overview-empty",
    answers: { snapshot: { reply: fresh } },
    show: (p) => p.page.getByRole("heading", { name: "Choose a folder to sync" }).waitFor(),
  },
  {
    name: "folders",
    answers: { snapshot: { reply: signedIn } },
    show: async (p) => {
      await goTo(p, "Folders");
      await p.page.getByRole("button", { name: "Stop syncing this folder" }).first().click();
    },
    full: true,
  },
  {
    name: "add-folder",
    answers: { snapshot: { reply: fresh }, ...withRemote },
    show: async (p) => {
      await goTo(p, "Folders");
      await p.page.getByRole("button", { name: "Add folder" }).click();
      await p.page.getByRole("radio", { name: "Documents" }).click();
      await p.page.getByLabel("Folder on this computer").and(p.page.locator('[value="/home/bob/Documents"]')).waitFor();
    },
    full: true,
  },
  {
    name: "picker",
    answers: { snapshot: { reply: fresh }, ...withRemote },
    show: async (p) => {
      await goTo(p, "Folders");
      await p.page.getByRole("button", { name: "Add folder" }).click();
      await p.page.getByLabel("Folder in Zorv").fill("/Documents/Work");
      await p.page.getByRole("button", { name: "Browse…" }).click();
      await p.page.getByRole("dialog").getByRole("button", { name: "Work" }).waitFor();
    },
  },
  { name: "conflicts", answers: { snapshot: { reply: signedIn } }, show: (p) => goTo(p, "Conflicts") },
  { name: "activity", answers: { snapshot: { reply: signedIn } }, show: (p) => goTo(p, "Activity") },
  {
    name: "settings",
    answers: { snapshot: { reply: signedIn }, get_autostart: { reply: true } },
    show: async (p) => {
      await goTo(p, "Settings");
      await p.page.getByRole("switch", { name: "Start Zorv Sync when you sign in", checked: true }).waitFor();
    },
    full: true,
  },
];

describe("screenshots", () => {
  for (const dark of [false, true]) {
    it.each(shots.map((s) => [s.name, s] as const))(`%s (${dark ? "dark" : "light"})`, async (_name, shot) => {
      const p = await open({ clockAt: fixtureNow, dark, answers: shot.answers });
      await shot.show(p);
      await noSideScroll(p);
      const base = join(shotsDir, `${shot.name}-${dark ? "dark" : "light"}`);
      await p.page.screenshot({ path: `${base}.png` });
      if (shot.full) {
        // The content area scrolls, not the page: show it whole by letting it grow for the picture.
        await p.page.addStyleTag({ content: "html, body, #root, #root > div { height: auto !important } main { overflow: visible !important }" });
        await p.page.screenshot({ path: `${base}-full.png`, fullPage: true });
      }
    });
  }
});

describe("the primary button", () => {
  // The lab() forms of accent-600, which replace the sRGB ones in Chromium.
  const shade600: Record<string, string> = {
    blue: "lab(48.1139% -3.08219 -52.7418)",
    green: "lab(50.8109% -43.6049 37.1697)",
    orange: "lab(48.2242% 32.6062 56.5864)",
    red: "lab(47.1598% 56.8708 34.6625)",
    purple: "lab(46.1177% 40.2854 -55.6152)",
  };

  it.each([false, true])("is accent-600 of every accent (dark %s)", async (dark) => {
    const p = await open({ dark, answers: { snapshot: { reply: fresh } } });
    const button = p.page.getByRole("button", { name: "Add a folder" });
    await button.waitFor();
    // The button's colour changes with a transition: wait for it to settle on the palette's accent-600.
    for (const accent of Object.keys(shade600)) {
      await p.emit("snapshot", { ...fresh, accent });
      await p.page.waitForFunction(
        ([a, want]) => {
          if (document.documentElement.dataset.accent !== a) return false;
          const probe = document.createElement("span");
          probe.style.color = want!;
          document.body.append(probe);
          const colour = getComputedStyle(probe).color;
          probe.remove();
          const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Add a folder")!;
          return getComputedStyle(button).backgroundColor === colour;
        },
        [accent, shade600[accent]] as const,
        { timeout: 10_000 },
      );
    }
  });
});
