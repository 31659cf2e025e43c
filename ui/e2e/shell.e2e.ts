// The page shell in real Chromium: start-up, the events, navigation, the
// accent, the page-wide rules and bad input, under the program's CSP.

import { describe, expect, it } from "vitest";
import { usePages } from "./common";
import { fixture, fixtureNow, waitForCalls, type TestPage } from "./harness";

const signedIn = fixture("snapshot-signed-in");
const signedOut = fixture("snapshot-signed-out");
const fresh = fixture("snapshot-fresh");

const open = usePages();

const loader = (p: TestPage) => p.page.getByRole("img", { name: "Loading" });
const nav = (p: TestPage) => p.page.getByRole("navigation", { name: "Views" });
/** The screen of a view, shown: the content area on that view with the screen's first heading. */
const screenOf = (p: TestPage, view: string) => p.page.locator(`main[data-view="${view}"] h1`);
const current = (p: TestPage) => p.page.locator('[aria-current="page"]');

describe("start-up", () => {
  it("shows the loader until the snapshot reply, then the layout", async () => {
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: signedIn, delayMs: 3000 } } });
    await loader(p).waitFor();
    expect(await p.page.evaluate(() => document.documentElement.dataset.accent)).toBe("blue");
    await p.page.clock.runFor(3000);
    await nav(p).waitFor();
    expect(await loader(p).count()).toBe(0);
    expect(await p.page.evaluate(() => document.documentElement.dataset.accent)).toBe("purple");
  });

  it("asks again every second while the snapshot fails, and stops once one arrives", async () => {
    const p = await open({
      clockAt: fixtureNow,
      answers: { snapshot: [{ error: "busy" }, { error: "busy" }, { reply: fresh }] },
    });
    await waitForCalls(p, "snapshot", 1);
    await p.page.clock.runFor(999);
    expect(await p.calls("snapshot")).toHaveLength(1);
    await expect(loader(p).isVisible()).resolves.toBe(true);
    await p.page.clock.runFor(1);
    await waitForCalls(p, "snapshot", 2);
    await p.page.clock.runFor(1000);
    await nav(p).waitFor();
    await p.page.clock.runFor(10_000);
    expect(await p.calls("snapshot")).toHaveLength(3);
  });

  it("shows a snapshot event sent before the page listened, while the call never answers", async () => {
    const p = await open({ answers: { snapshot: { never: true } }, early: [["snapshot", fresh]] });
    await nav(p).waitFor();
    await p.page.getByText("bob", { exact: true }).waitFor();
  });

  it("lets the last to arrive win: a late reply replaces a newer event", async () => {
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: fresh, delayMs: 500 } } });
    await waitForCalls(p, "snapshot", 1);
    await p.emit("snapshot", signedIn);
    await p.page.getByText("ann", { exact: true }).waitFor();
    await p.page.clock.runFor(500);
    await p.page.getByText("bob", { exact: true }).waitFor();
  });

  it("serves the page on any path", async () => {
    const p = await open({ path: "/x/y", answers: { snapshot: { reply: fresh } } });
    await nav(p).waitFor();
  });
});

describe("signed in", () => {
  it("moves the current view with the side bar and the navigate event", async () => {
    const p = await open({ answers: { snapshot: { reply: signedIn } } });
    await nav(p).waitFor();
    for (const view of ["Folders", "Conflicts", "Activity", "Settings", "Overview"]) {
      await nav(p).getByRole("button", { name: new RegExp(`^${view}`) }).click();
      // Every screen but the Overview (headed by how syncing stands) is headed by its name.
      const shown = screenOf(p, view.toLowerCase());
      await (view === "Overview" ? shown : shown.filter({ hasText: view })).waitFor();
      expect(await current(p).count()).toBe(1);
      expect(await current(p).textContent()).toMatch(new RegExp(`^${view}`));
    }
    await p.emit("navigate", "settings");
    await screenOf(p, "settings").waitFor();
  });

  it("empties the content area for a view it doesn't know", async () => {
    const p = await open({ answers: { snapshot: { reply: signedIn } } });
    await nav(p).waitFor();
    await p.emit("navigate", "reports");
    await p.page.locator('main[data-view="reports"]').waitFor();
    expect(await p.page.locator("main").textContent()).toBe("");
    expect(await current(p).count()).toBe(0);
    await p.emit("navigate", "folders");
    await screenOf(p, "folders").waitFor();
  });

  it("shows the conflicts badge, the update dot and the account", async () => {
    const p = await open({ answers: { snapshot: { reply: signedIn } } });
    await nav(p).waitFor();
    expect(await nav(p).getByRole("button", { name: /^Conflicts/ }).textContent()).toBe("Conflicts2");
    await nav(p).getByRole("img", { name: "Update available" }).waitFor();
    const address = p.page.getByTitle("https://zorv.example.com");
    expect(await address.textContent()).toBe("zorv.example.com");
    await p.emit("snapshot", { ...signedIn, status: null, update: { state: "idle" } });
    await p.page.getByRole("button", { name: "Conflicts", exact: true }).waitFor();
    expect(await nav(p).getByRole("img", { name: "Update available" }).count()).toBe(0);
  });

  it("goes to sign-in on a signed-out snapshot, and starts afresh on Overview after signing in again", async () => {
    const p = await open({ answers: { snapshot: { reply: signedIn } } });
    await nav(p).waitFor();
    await nav(p).getByRole("button", { name: /^Settings/ }).click();
    await p.emit("snapshot", signedOut);
    await p.page.getByRole("heading", { name: "Sign in to Zorv" }).waitFor();
    expect(await p.page.evaluate(() => document.documentElement.dataset.accent)).toBe("blue");
    expect(await p.page.evaluate(() => window.__fake.listeners("navigate"))).toBe(0);
    await p.emit("snapshot", signedIn);
    await screenOf(p, "overview").waitFor();
  });

  it("shows the pass in progress, else the current transfer", async () => {
    const p = await open({ clockAt: fixtureNow, answers: { snapshot: { reply: signedIn } } });
    await nav(p).waitFor();
    // The work in flight: the card with a bar (the status line above it may say the same).
    const work = p.page.locator("main .rounded-xl").filter({ has: p.page.locator(".h-1\\.5") });
    await work.getByText("Uploading 3 of 12 files in Photos").waitFor();
    expect(await work.getByText("41%").count()).toBe(1);
    await p.emit("transfer", fixture("transfer-upload"));
    await work.getByText("holiday.mov").waitFor();
    await p.emit("progress", null);
    await work.getByText("Uploading holiday.mov").waitFor();
    await p.emit("transfer", { ...fixture("transfer-upload"), done: 20971520 });
    await work.waitFor({ state: "detached" });
    await p.emit("progress", { ...fixture("progress-upload"), done: 6 });
    await work.getByText("Uploading 6 of 12 files in Photos").waitFor();
  });
});

describe("accent", () => {
  // The lab() forms of accent-600, which replace the sRGB ones in Chromium.
  const shade600: Record<string, string> = {
    blue: "lab(48.1139% -3.08219 -52.7418)",
    green: "lab(50.8109% -43.6049 37.1697)",
    orange: "lab(48.2242% 32.6062 56.5864)",
    red: "lab(47.1598% 56.8708 34.6625)",
    purple: "lab(46.1177% 40.2854 -55.6152)",
  };

  it("colours every accent utility by data-accent, with blue for a missing or unknown value", async () => {
    const p = await open({ answers: { snapshot: { reply: signedIn } } });
    await nav(p).waitFor();
    const colours = await p.page.evaluate((shades) => {
      const probe = (colour: string) => {
        const el = document.createElement("span");
        el.style.color = colour;
        document.body.append(el);
        const c = getComputedStyle(el).color;
        el.remove();
        return c;
      };
      const utility = () => {
        const el = document.createElement("span");
        el.className = "text-accent-600";
        document.body.append(el);
        const c = getComputedStyle(el).color;
        el.remove();
        return c;
      };
      const root = document.documentElement;
      const out: [string, boolean][] = [];
      for (const value of ["green", "orange", "red", "purple", "blue", "pink", null, "purple", "blue"]) {
        if (value === null) root.removeAttribute("data-accent");
        else root.setAttribute("data-accent", value);
        const want = shades[value !== null && value in shades ? value : "blue"]!;
        out.push([String(value), utility() === probe(want)]);
      }
      return out;
    }, shade600);
    expect(colours).toEqual([
      ["green", true],
      ["orange", true],
      ["red", true],
      ["purple", true],
      ["blue", true],
      ["pink", true],
      ["null", true],
      ["purple", true],
      ["blue", true],
    ]);
  });

  it.each([
    ["green", "green"],
    ["pink", "blue"],
    [null, "blue"],
  ])("a snapshot with accent %j sets %s", async (accent, attr) => {
    const p = await open({ answers: { snapshot: { reply: { ...signedIn, accent } } } });
    await nav(p).waitFor();
    expect(await p.page.evaluate(() => document.documentElement.dataset.accent)).toBe(attr);
  });
});

describe("painted on the CPU", () => {
  it.each([
    ["told so", true, "cpu"],
    ["not told", false, undefined],
  ])("%s, the page moves in frames 100 ms apart at least only when told", async (_name, cpuPainted, painting) => {
    const p = await open({ cpuPainted, answers: { snapshot: { reply: signedIn } } });
    await nav(p).waitFor();
    expect(await p.page.evaluate(() => document.documentElement.dataset.painting)).toBe(painting);
    // The logo orbiting: the frames in which its bubbles were moved, by the frame's own
    // time (when the observer runs within the frame varies with the machine's load).
    const gaps = await p.page.evaluate(
      () =>
        new Promise<number[]>((resolve) => {
          const logo = document.querySelector("zorv-logo") as HTMLElement & { startLoading(): void };
          const times: number[] = [];
          new MutationObserver(() => {
            times.push(Number(document.timeline.currentTime));
            if (times.length === 8) resolve(times.slice(2).map((t, i) => t - times[i + 1]!));
          }).observe(logo.shadowRoot!, { attributes: true, subtree: true });
          logo.startLoading();
        }),
    );
    if (cpuPainted) expect(Math.min(...gaps)).toBeGreaterThan(90);
    else expect(Math.min(...gaps)).toBeLessThan(90);
  });
});

describe("page-wide rules", () => {
  it("suppresses reload, print, find and history keys, and nothing else", async () => {
    const p = await open({ answers: { snapshot: { reply: signedIn } } });
    await nav(p).waitFor();
    await p.page.evaluate(() => {
      (window as unknown as { __keys: string[] }).__keys = [];
      window.addEventListener("keydown", (e) => {
        (window as unknown as { __keys: string[] }).__keys.push(`${e.key}:${e.defaultPrevented}`);
      });
    });
    const keys = ["F5", "Control+r", "Control+Shift+R", "Control+p", "Control+f", "Alt+ArrowLeft", "Control+c", "Control+a", "Escape"];
    for (const k of keys) await p.page.keyboard.press(k);
    await p.page.waitForFunction((n) => (window as unknown as { __keys: string[] }).__keys.filter((k) => !/^(Control|Shift|Alt):/.test(k)).length >= n, keys.length);
    const seen = await p.page.evaluate(() => (window as unknown as { __keys: string[] }).__keys.filter((k) => !/^(Control|Shift|Alt):/.test(k)));
    expect(seen).toEqual(["F5:true", "r:true", "R:true", "p:true", "f:true", "ArrowLeft:true", "c:false", "a:false", "Escape:false"]);
    // The page was not reloaded: the start-up asked for one snapshot only.
    expect(await p.calls("snapshot")).toHaveLength(1);
  });

  it("keeps the context menu only in text fields and on selected text; text is selectable only where marked", async () => {
    const p = await open({ answers: { snapshot: { reply: signedIn } } });
    await nav(p).waitFor();
    await p.page.evaluate(() => {
      const field = document.createElement("input");
      field.id = "probe-field";
      document.body.append(field);
      (window as unknown as { __menus: boolean[] }).__menus = [];
      window.addEventListener("contextmenu", (e) => (window as unknown as { __menus: boolean[] }).__menus.push(e.defaultPrevented));
    });
    await p.page.locator("main h1").click({ button: "right" });
    await p.page.locator("#probe-field").click({ button: "right" });
    await p.page.getByTitle("https://zorv.example.com").selectText();
    await p.page.getByTitle("https://zorv.example.com").click({ button: "right" });
    await p.page.waitForFunction(() => (window as unknown as { __menus: boolean[] }).__menus.length >= 3);
    expect(await p.page.evaluate(() => (window as unknown as { __menus: boolean[] }).__menus)).toEqual([true, false, false]);
    const select = await p.page.evaluate(() => [
      getComputedStyle(document.body).userSelect,
      getComputedStyle(document.querySelector("[title='https://zorv.example.com']")!).userSelect,
    ]);
    expect(select).toEqual(["none", "text"]);
  });
});

describe("bad input", () => {
  it.each([
    ["a bare snapshot", { signedIn: true }],
    ["status null", { ...signedIn, status: null }],
    ["an unknown activity kind and hold", { ...signedIn, status: { ...(signedIn.status as object), activity: [{ kind: "teleport" }], pairs: [{ hold: { kind: "x" } }] } }],
    ["wrong types everywhere", { signedIn: true, pairs: "none", status: 5, update: [], username: 7, accent: {} }],
  ])("renders what it can of %s", async (_name, snap) => {
    const p = await open({ answers: { snapshot: { reply: snap } } });
    await nav(p).waitFor();
    await p.emit("progress", "garbage");
    await p.emit("transfer", { done: "x" });
    await p.emit("navigate", 42);
    await p.emit("snapshot", [1, 2]);
    await p.page.locator('main[data-view=""]').waitFor();
    await p.emit("navigate", "overview");
    await screenOf(p, "overview").waitFor();
  });
});

describe("the program's policy", () => {
  it("is in force on the page: an inline script and a connection are refused and seen", async () => {
    const p = await open({ answers: { snapshot: { reply: fresh } } });
    await nav(p).waitFor();
    const ran = await p.page.evaluate(async () => {
      const s = document.createElement("script");
      s.textContent = "window.__inline = true";
      document.head.append(s);
      const fetched = await fetch("/index.html").then(
        () => true,
        () => false,
      );
      return [(window as unknown as { __inline?: boolean }).__inline === true, fetched];
    });
    expect(ran).toEqual([false, false]);
    await p.page.waitForFunction(() => window.__fake.violations.length >= 2);
    const seen = await p.page.evaluate(() => window.__fake.violations.splice(0).map((v) => v.split(" ")[0]));
    expect(seen.sort()).toEqual(["connect-src", "script-src-elem"]);
    // Chromium reports each refusal on the console too; those were expected here.
    expect(p.errors.splice(0).every((e) => e.includes("Content Security Policy"))).toBe(true);
  });
});
