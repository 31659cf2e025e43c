// Page tests' set-up: Debian's Chromium, headless with a fresh profile,
// driven by playwright-core, on the built page served from 127.0.0.1, with
// the fake bridge installed before the page's script runs.

import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { installFakeBridge, type Answers, type BridgeConfig, type Recorded } from "./fakeBridge";
import { serveDist, type StaticServer } from "./server";

export const dist = fileURLToPath(new URL("../dist", import.meta.url));
export const shotsDir = fileURLToPath(new URL("../../build/ui-shots", import.meta.url));

const chromiumPaths = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"];

export function fixture(name: string): Record<string, unknown> {
  return JSON.parse(readFileSync(new URL(`./fixtures/${name}.json`, import.meta.url), "utf8")) as Record<string, unknown>;
}

/** 2024-03-06 12:00:20 UTC: 30 s after the fixtures' pass began, 20 s after their last sync. */
export const fixtureNow = Date.UTC(2024, 2, 6, 12, 0, 20);

export interface Session {
  browser: Browser;
  server: StaticServer;
  close(): Promise<void>;
}

export async function startSession(): Promise<Session> {
  const executablePath = chromiumPaths.find((p) => existsSync(p));
  if (!executablePath) throw new Error("Debian's chromium is not installed (apt-get install chromium)");
  const server = await serveDist(dist);
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    server,
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
}

export interface PageOptions extends Partial<BridgeConfig> {
  dark?: boolean;
  /** Installs the page clock, paused at this time, before the page loads; tests move it on. */
  clockAt?: number;
  /** Tells the page, as the program does on a machine without a GPU, that it is painted on the CPU. */
  cpuPainted?: boolean;
  path?: string;
}

export interface TestPage {
  context: BrowserContext;
  page: Page;
  /** Uncaught errors and console errors of the page. */
  errors: string[];
  calls(name?: string): Promise<Recorded[]>;
  emit(event: string, payload: unknown): Promise<void>;
  setAnswers(answers: Answers): Promise<void>;
  violations(): Promise<string[]>;
  close(): Promise<void>;
}

/** The events the page applies once per frame, and a frame's length in the page clock's ms. */
const framed = new Set(["progress", "transfer"]);
const frameMs = 17;

/** A fresh context (own storage) at 840×620 with the fake bridge, on the served page. */
export async function openPage(session: Session, opts: PageOptions = {}): Promise<TestPage> {
  const context = await session.browser.newContext({
    viewport: { width: 840, height: 620 },
    colorScheme: opts.dark ? "dark" : "light",
    reducedMotion: "no-preference",
  });
  // The machine may be busy: waits are on conditions, so a long limit costs nothing when all is well.
  context.setDefaultTimeout(60_000);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(`console: ${m.text()}`);
  });
  if (opts.clockAt !== undefined) {
    await page.clock.install({ time: opts.clockAt - 10_000 });
    await page.clock.pauseAt(opts.clockAt);
  }
  await page.addInitScript(installFakeBridge, { answers: opts.answers ?? {}, early: opts.early ?? [] });
  if (opts.cpuPainted) await page.addInitScript(() => Object.defineProperty(window, "zorvPainting", { value: "cpu" }));
  await page.goto(session.server.url + (opts.path ?? "/"));
  return {
    context,
    page,
    errors,
    calls: (name) => page.evaluate((n) => window.__fake.calls.filter((c) => n === undefined || c.name === n), name),
    emit: async (event, payload) => {
      await page.evaluate(([e, p]) => window.__fake.emit(e as string, p), [event, payload] as const);
      // The page applies progress and transfer values at its next frame, and a paused
      // clock gives none: the clock moves on by one frame, as a shown window's would.
      if (opts.clockAt !== undefined && framed.has(event)) await page.clock.runFor(frameMs);
    },
    setAnswers: (answers) => page.evaluate((a) => window.__fake.setAnswers(a), answers),
    violations: () => page.evaluate(() => window.__fake.violations),
    close: () => context.close(),
  };
}

/** Waits until `count` calls of `name` have been made. */
export async function waitForCalls(t: TestPage, name: string, count: number): Promise<void> {
  await t.page.waitForFunction(([n, c]) => window.__fake.calls.filter((x) => x.name === n).length >= c, [name, count] as const);
}
