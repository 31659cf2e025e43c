// Screenshots of the loader, the signed-in layout and the sign-in screen at
// the window's size, light and dark, saved under build/ui-shots/ to be
// looked at. The page clock is paused so the pictures are steady.

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { usePages } from "./common";
import { fixture, fixtureNow, shotsDir, type TestPage } from "./harness";
import type { Answers } from "./fakeBridge";

const open = usePages();

beforeAll(() => mkdirSync(shotsDir, { recursive: true }));

async function noSideScroll(p: TestPage) {
  const overflow = await p.page.evaluate(() =>
    [document.documentElement, document.body, ...document.querySelectorAll("main")].map((el) => el.scrollWidth - el.clientWidth),
  );
  expect(overflow.every((d) => d <= 0)).toBe(true);
}

const cases: [string, Answers, string, Record<string, unknown>?][] = [
  ["loader", { snapshot: { never: true } }, "Loading"],
  ["layout", { snapshot: { reply: fixture("snapshot-signed-in") } }, "Views", fixture("transfer-upload")],
  ["layout-blue", { snapshot: { reply: fixture("snapshot-fresh") } }, "Views"],
  ["signin", { snapshot: { reply: fixture("snapshot-signed-out") } }, "Sign in to Zorv Sync"],
];

describe("screenshots", () => {
  for (const dark of [false, true]) {
    it.each(cases)(`%s (${dark ? "dark" : "light"})`, async (name, answers, landmark, transfer) => {
      const p = await open({ clockAt: fixtureNow, dark, answers });
      await p.page.getByRole(name === "loader" ? "img" : name === "signin" ? "heading" : "navigation", { name: landmark }).waitFor();
      if (transfer) {
        await p.emit("transfer", transfer);
        await p.page.getByText("holiday.mov").waitFor();
      }
      await noSideScroll(p);
      await p.page.screenshot({ path: join(shotsDir, `${name}-${dark ? "dark" : "light"}.png`) });
    });
  }
});
