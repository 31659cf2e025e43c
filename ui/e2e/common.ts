// What every page-test file shares: one browser and server per file, and
// after each test the check that none of its pages raised an error or had
// anything blocked by the policy.

import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { openPage, startSession, type PageOptions, type Session, type TestPage } from "./harness";

export function usePages(): (opts: PageOptions) => Promise<TestPage> {
  let session: Session;
  let opened: TestPage[] = [];

  beforeAll(async () => {
    session = await startSession();
  });
  afterAll(() => session.close());
  afterEach(async () => {
    const pages = opened;
    opened = [];
    const problems: string[] = [];
    for (const p of pages) {
      problems.push(...(await p.violations()).map((v) => `blocked: ${v}`), ...p.errors);
      await p.close();
    }
    expect(problems.join("\n")).toBe("");
  });

  return async (opts) => {
    const p = await openPage(session, opts);
    opened.push(p);
    return p;
  };
}
