// Figures, printed and never asserted: how soon Chromium first paints the
// loader of the built page (median of 5 fresh contexts). The program's own
// window is measured on its side.

import { it } from "vitest";
import { usePages } from "./common";

const open = usePages();

it("prints the time to the loader's first paint", async () => {
  const paints: number[] = [];
  for (let i = 0; i < 5; i++) {
    const p = await open({ answers: { snapshot: { never: true } } });
    await p.page.getByRole("img", { name: "Loading" }).waitFor();
    await p.page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0);
    paints.push(await p.page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]!.startTime));
  }
  paints.sort((a, b) => a - b);
  console.log(`first paint of the loader in Chromium: median ${paints[2]!.toFixed(0)} ms (of ${paints.map((n) => n.toFixed(0)).join(", ")})`);
});
