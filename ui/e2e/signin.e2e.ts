// The sign-in screen in Chromium: where the focus starts, what is sent, and
// the two-factor step.

import { describe, expect, it } from "vitest";
import { usePages } from "./common";
import { waitForCalls, type TestPage } from "./harness";
import { screenOf, signedIn, signedOut, snap } from "./screens";

const open = usePages();

const twoFactor = "two_factor_required: Enter the code from your authenticator app";
const wrongCode = "That code is wrong. Use the newest code from your app, or a recovery code.";

const field = (p: TestPage, caption: string) => p.page.getByLabel(caption, { exact: true });
const focused = (p: TestPage) =>
  p.page.evaluate(() => {
    const el = document.activeElement;
    return el instanceof HTMLInputElement ? (el.labels?.[0]?.textContent ?? "") : null;
  });
const submit = (p: TestPage) => p.page.getByRole("button", { name: "Sign in" }).click();

describe("sign-in", () => {
  it.each([
    ["a first start", "Server address", { serverUrl: "", username: "", deviceName: "LAPTOP" }, ["", "", "LAPTOP"]],
    ["a known server", "Username", { username: "", deviceName: "" }, ["https://zorv.example.com", "", "LAPTOP"]],
    ["a sign-out", "Password", {}, ["https://zorv.example.com", "ann", "LAPTOP"]],
  ])("after %s focuses %s and fills in what the snapshot knows", async (_name, caption, over, values) => {
    const p = await open({ answers: { snapshot: { reply: snap(signedOut, over) } } });
    await field(p, "Server address").waitFor();
    expect(await focused(p)).toBe(caption);
    const shown = [];
    for (const c of ["Server address", "Username", "Name for this computer"]) shown.push(await field(p, c).inputValue());
    expect(shown).toEqual(values);
    expect(await field(p, "Name for this computer").getAttribute("placeholder")).toBe("LAPTOP");
  });

  it("sends the fields as typed, without a code, and lets the browser stop an empty required field", async () => {
    const p = await open({ answers: { snapshot: { reply: snap(signedOut, { serverUrl: "", username: "" }) }, sign_in: { reply: signedIn } } });
    await field(p, "Server address").fill(" zorv.lan ");
    await field(p, "Username").fill("ann ");
    await field(p, "Name for this computer").fill("");
    await submit(p);
    expect(await p.calls("sign_in")).toEqual([]);
    await field(p, "Password").fill(" pw ");
    await submit(p);
    await screenOf(p, "overview").waitFor();
    expect((await p.calls("sign_in")).map((c) => c.args)).toEqual([
      { server: " zorv.lan ", username: "ann ", password: " pw ", deviceName: "" },
    ]);
    // The reply replaced the whole screen: the Overview of the new account.
    expect(await p.page.locator('[aria-current="page"]').textContent()).toBe("Overview");
  });

  it("asks for the code, sends it with the same password, and empties only the code when it is wrong", async () => {
    const p = await open({
      answers: {
        snapshot: { reply: signedOut },
        sign_in: [{ error: twoFactor }, { error: wrongCode }, { error: twoFactor }, { reply: signedIn }],
      },
    });
    await field(p, "Password").fill("secret");
    await submit(p);
    const code = field(p, "Code from your authenticator app");
    await code.waitFor();
    expect([await focused(p), await p.page.getByRole("alert").count()]).toEqual(["Code from your authenticator app", 0]);

    await code.fill("111111");
    await submit(p);
    await p.page.getByRole("alert").filter({ hasText: wrongCode }).waitFor();
    expect([await code.inputValue(), await field(p, "Password").inputValue(), await field(p, "Username").inputValue()]).toEqual([
      "",
      "secret",
      "ann",
    ]);

    // A code of blanks passes the browser's check; the program's renewed request changes nothing here.
    await code.fill("   ");
    await submit(p);
    await waitForCalls(p, "sign_in", 3);
    await p.page.getByRole("alert").waitFor({ state: "detached" });
    await p.page.getByRole("button", { name: "Sign in", disabled: false }).waitFor();
    expect([await code.inputValue(), await p.page.getByRole("alert").count()]).toEqual(["   ", 0]);

    await code.fill("222222");
    await submit(p);
    await screenOf(p, "overview").waitFor();
    expect((await p.calls("sign_in")).map((c) => [c.args.password, c.args.code])).toEqual([
      ["secret", undefined],
      ["secret", "111111"],
      ["secret", "   "],
      ["secret", "222222"],
    ]);
    expect("code" in (await p.calls("sign_in"))[0]!.args).toBe(false);
  });

  // The code step is taller than the window: after a wrong code its field, the
  // error and the button are in sight at the usual size and at the smallest.
  it.each([
    [840, 620],
    [640, 480],
  ])("at %i × %i shows the code, the error and the button after a wrong code", async (width, height) => {
    const p = await open({ answers: { snapshot: { reply: signedOut }, sign_in: [{ error: twoFactor }, { error: wrongCode }] } });
    await p.page.setViewportSize({ width, height });
    await field(p, "Password").fill("secret");
    await submit(p);
    const code = field(p, "Code from your authenticator app");
    await code.fill("111111");
    await submit(p);
    await p.page.getByRole("alert").filter({ hasText: wrongCode }).waitFor();
    await p.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const inSight = (selector: string) =>
      p.page.locator(selector).evaluate((el) => {
        const r = el.getBoundingClientRect();
        return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
      });
    expect([await inSight("input[autocomplete=one-time-code]"), await inSight("[role=alert]"), await inSight("button[type=submit]")]).toEqual([
      true,
      true,
      true,
    ]);
  });

  it("keeps its fields while snapshots arrive, and keeps one call at a time", async () => {
    const p = await open({ clockAt: Date.now(), answers: { snapshot: { reply: signedOut }, sign_in: { error: "Wrong username or password", delayMs: 5000 } } });
    await field(p, "Password").fill("secret");
    await field(p, "Username").fill("bob");
    await p.emit("snapshot", snap(signedOut, { username: "carol", serverUrl: "https://other.example" }));
    await submit(p);
    await p.page.getByRole("button", { name: "Sign in", disabled: true }).waitFor();
    await field(p, "Password").press("Enter");
    await p.page.clock.runFor(5000);
    await p.page.getByRole("alert").filter({ hasText: "Wrong username or password" }).waitFor();
    expect((await p.calls("sign_in")).map((c) => [c.args.server, c.args.username])).toEqual([["https://zorv.example.com", "bob"]]);
    expect(await field(p, "Password").inputValue()).toBe("secret");
  });

  it("comes back after a sign-out from Settings filled in, with the password focused and the accent blue", async () => {
    const p = await open({ answers: { snapshot: { reply: signedIn }, sign_out: { reply: signedOut }, get_autostart: { reply: false } } });
    await p.page.getByRole("navigation", { name: "Views" }).getByRole("button", { name: /^Settings/ }).click();
    await p.page.getByRole("button", { name: "Sign out…" }).click();
    await p.page.getByRole("button", { name: "Sign out", exact: true }).click();
    await field(p, "Password").waitFor();
    expect(await focused(p)).toBe("Password");
    expect(await field(p, "Username").inputValue()).toBe("ann");
    expect(await p.page.evaluate(() => document.documentElement.dataset.accent)).toBe("blue");
  });
});
