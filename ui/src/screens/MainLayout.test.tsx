import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ClockContext } from "../components/clock";
import type { Clock } from "../model/clock";
import type { AppSnapshot } from "../model/types";
import { pairConfig, pairView, progress, snapshot, status } from "../test/build";
import { installFakeTransport, type FakeTransport } from "../test/fakeTransport";
import { MainLayout } from "./MainLayout";
import type { FoldersProps, OverviewProps } from "./props";

// The screens are stand-ins that show what the layout hands them and count their drawings.
const seen: { overview?: OverviewProps; folders?: FoldersProps } = {};
const drawn = { overview: 0, activity: 0 };
vi.mock("./Overview", () => ({
  OverviewScreen: (p: OverviewProps) => {
    seen.overview = p;
    drawn.overview++;
    return <h1>Overview</h1>;
  },
}));
vi.mock("./Activity", () => ({
  ActivityScreen: () => {
    drawn.activity++;
    return <h1>Activity</h1>;
  },
}));
vi.mock("./Folders", () => ({
  FoldersScreen: (p: FoldersProps) => {
    seen.folders = p;
    return <h1>Folders{p.adding ? " (adding)" : ""}</h1>;
  },
}));

let bridge: FakeTransport;
// The page's frames come only when a test's emit draws one.
const frames = new Map<number, FrameRequestCallback>();
let nextFrame = 1;
let mono = 0;
const clock: Clock = { wall: () => 1_700_000_000_000, mono: () => mono };

beforeEach(() => {
  bridge = installFakeTransport();
  mono = 0;
  frames.clear();
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => {
    frames.set(nextFrame, cb);
    return nextFrame++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => frames.delete(id));
  delete seen.overview;
  delete seen.folders;
  drawn.overview = drawn.activity = 0;
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  delete window.zorv;
});

async function mount(snap: AppSnapshot) {
  const view = render(
    <ClockContext value={clock}>
      <MainLayout snap={snap} onSnap={() => {}} />
    </ClockContext>,
  );
  await act(async () => {});
  return view;
}

const current = () => screen.queryAllByRole("button").filter((b) => b.getAttribute("aria-current") === "page");
const heading = () => screen.queryByRole("heading", { level: 1 })?.textContent ?? null;
/**
 * Sends the events one after another, each as a task of its own as the
 * program's are, then draws the next frame.
 */
async function emit(event: string, ...payloads: unknown[]) {
  for (const p of payloads) await act(async () => bridge.emit(event, p));
  await act(async () => {
    const due = [...frames.values()];
    frames.clear();
    for (const cb of due) cb(0);
  });
}

describe("navigation", () => {
  it("keeps the view in the address's fragment, opens on it, and clears it when signed out", async () => {
    const first = await mount(snapshot());
    await act(async () => screen.getByRole("button", { name: "Activity" }).click());
    expect(location.hash).toBe("#activity");
    first.unmount();
    expect(location.hash).toBe("");
    history.replaceState(null, "", "#folders");
    await mount(snapshot());
    expect([heading(), current().map((b) => b.textContent)]).toEqual(["Folders", ["Folders"]]);
    expect(location.hash).toBe("#folders");
  });

  it("starts on Overview and follows the side bar and navigate events", async () => {
    await mount(snapshot());
    expect([heading(), current().map((b) => b.textContent)]).toEqual(["Overview", ["Overview"]]);
    await act(async () => screen.getByRole("button", { name: "Activity" }).click());
    expect([heading(), current().map((b) => b.textContent)]).toEqual(["Activity", ["Activity"]]);
    await emit("navigate", "settings");
    expect([heading(), current().map((b) => b.textContent)]).toEqual(["Settings", ["Settings"]]);
  });

  it.each([["bogus"], [42], [null]])("a navigate event with %j empties the content area", async (payload) => {
    await mount(snapshot());
    await emit("navigate", payload);
    expect(screen.getByRole("main").textContent).toBe("");
    expect(current()).toEqual([]);
    await emit("navigate", "conflicts");
    expect(heading()).toBe("Conflicts");
  });

  it.each([
    ["no pairs", [], true],
    ["a pair", [pairConfig("a", "/home/ann/A")], false],
  ])("go to Folders with %s opens the form: %s", async (_name, pairs, adding) => {
    await mount(snapshot({ pairs }));
    await act(async () => seen.overview!.go("folders"));
    expect(heading()).toBe(adding ? "Folders (adding)" : "Folders");
  });

  it("a navigate event to Folders never opens the form, and the flag outlives a visit elsewhere", async () => {
    await mount(snapshot());
    await emit("navigate", "folders");
    expect(heading()).toBe("Folders");
    await act(async () => seen.folders!.setAdding(true));
    await emit("navigate", "settings");
    await act(async () => screen.getByRole("button", { name: "Folders" }).click());
    expect(heading()).toBe("Folders (adding)");
  });
});

describe("progress and transfer", () => {
  const withStatus = (over: Partial<AppSnapshot> = {}) => snapshot({ status: status([pairView("a")]), ...over });

  it("starts from the snapshot's progress, then follows events only", async () => {
    const first = progress({ done: 1 });
    const view = await mount(withStatus({ progress: first }));
    expect(seen.overview!.progress).toEqual(first);
    const next = progress({ done: 2 });
    await emit("progress", next);
    expect(seen.overview!.progress).toEqual(next);
    view.rerender(
      <ClockContext value={clock}>
        <MainLayout snap={withStatus({ progress: progress({ done: 9 }) })} onSnap={() => {}} />
      </ClockContext>,
    );
    expect(seen.overview!.progress).toEqual(next);
    await emit("progress", null);
    expect(seen.overview!.progress).toBeNull();
  });

  it.each([
    ["progress", (i: number) => progress({ done: i })],
    ["transfer", (i: number) => ({ pair: "a", rel: "big.iso", upload: true, done: i, total: 10_000_000 })],
  ] as const)("a burst of %s events between two frames draws the Overview once, with the last", async (event, value) => {
    await mount(withStatus());
    const before = drawn.overview;
    await emit(event, ...Array.from({ length: 100 }, (_, i) => value(i + 1)));
    expect(drawn.overview - before).toBe(1);
    const got = event === "progress" ? seen.overview!.progress : seen.overview!.transfer;
    expect(got).toMatchObject({ done: 100 });
  });

  it("a progress event doesn't draw a screen that doesn't show it", async () => {
    await mount(withStatus());
    await act(async () => screen.getByRole("button", { name: "Activity" }).click());
    const before = drawn.activity;
    await emit("progress", progress({ done: 1 }), progress({ done: 2 }));
    await emit("transfer", { pair: "a", rel: "big.iso", upload: true, done: 1, total: 10_000_000 });
    expect(drawn.activity - before).toBe(0);
  });

  it("hides the progress while the snapshot has no status", async () => {
    await mount(snapshot({ status: null, progress: progress() }));
    expect(seen.overview!.progress).toBeNull();
  });

  it("gives the transfer its speed from the monotonic clock", async () => {
    await mount(withStatus());
    const t = (done: number) => ({ pair: "a", rel: "big.iso", upload: true, done, total: 10_000_000 });
    await emit("transfer", t(0));
    expect(seen.overview!.transfer?.speed).toBe(0);
    mono = 500;
    await emit("transfer", t(1_000_000));
    expect(seen.overview!.transfer?.speed).toBe(2_000_000);
    mono = 1000;
    await emit("transfer", t(1_500_000));
    expect(seen.overview!.transfer?.speed).toBe(0.7 * 2_000_000 + 0.3 * 1_000_000);
    await emit("transfer", t(10_000_000));
    expect(seen.overview!.transfer).toBeNull();
    mono = 1500;
    await emit("transfer", t(2_000_000));
    expect(seen.overview!.transfer?.speed).toBe(0);
  });
});
