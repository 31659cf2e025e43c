import { describe, expect, it } from "vitest";
import { latestPerFrame, spacedFrames, type FrameSource, type FrameWindow } from "./frames";

/** Frames that come when the test says. */
function testFrames() {
  const due = new Map<number, (time: number) => void>();
  let next = 1;
  const source: FrameSource = {
    request: (cb) => {
      due.set(next, cb);
      return next++;
    },
    cancel: (id) => void due.delete(id),
  };
  const draw = () => {
    const now = [...due.values()];
    due.clear();
    for (const cb of now) cb(0);
  };
  return { source, draw, waiting: () => due.size };
}

describe("latestPerFrame", () => {
  it.each([
    ["one value", [7], [7]],
    ["a burst", [1, 2, 3, 4, 5], [5]],
    ["a burst ending in null", [1, 2, null], [null]],
  ])("%s between two frames is applied once, the last", (_name, pushed, applied) => {
    const f = testFrames();
    const got: unknown[] = [];
    const batch = latestPerFrame((v) => got.push(v), f.source);
    for (const v of pushed) batch.push(v);
    expect([got, f.waiting()]).toEqual([[], 1]);
    f.draw();
    expect(got).toEqual(applied);
    f.draw();
    expect(got).toEqual(applied);
  });

  it("asks for a frame again after one was drawn", () => {
    const f = testFrames();
    const got: number[] = [];
    const batch = latestPerFrame((v: number) => got.push(v), f.source);
    batch.push(1);
    f.draw();
    batch.push(2);
    batch.push(3);
    f.draw();
    expect(got).toEqual([1, 3]);
  });

  it("applies nothing once cancelled", () => {
    const f = testFrames();
    const got: number[] = [];
    const batch = latestPerFrame((v: number) => got.push(v), f.source);
    batch.push(1);
    batch.cancel();
    expect(f.waiting()).toBe(0);
    f.draw();
    expect(got).toEqual([]);
  });
});

/** A window whose clock the test moves: timers at their time, frames at 60 a second. */
function testWindow() {
  let now = 0;
  let next = 1;
  let lastFrame = 0;
  const timers = new Map<number, { at: number; cb: () => void }>();
  const frames = new Map<number, (time: number) => void>();
  const vsync = 1000 / 60;
  const win = {
    performance: { now: () => now },
    setTimeout: (cb: () => void, wait = 0) => {
      timers.set(next, { at: now + wait, cb });
      return next++;
    },
    clearTimeout: (id: number) => void timers.delete(id),
    requestAnimationFrame: (cb: (time: number) => void) => {
      frames.set(next, cb);
      return next++;
    },
    cancelAnimationFrame: (id: number) => void frames.delete(id),
  } as unknown as FrameWindow;
  /** Moves the clock on by 1 ms: due timers run, and at a display frame the frames are drawn. */
  const step = () => {
    now += 1;
    for (const [id, t] of [...timers]) {
      if (t.at <= now) {
        timers.delete(id);
        t.cb();
      }
    }
    if (now - lastFrame >= vsync) {
      lastFrame += vsync;
      const due = [...frames.values()];
      frames.clear();
      for (const cb of due) cb(lastFrame);
    }
  };
  const until = (t: number) => {
    while (now < t) step();
  };
  return { win, step, until, now: () => now, timers: () => timers.size, frames: () => frames.size };
}

describe("spacedFrames", () => {
  it("draws at most one frame per spacing however often it is asked, the requests of one frame together", () => {
    const w = testWindow();
    const source = spacedFrames(100, w.win);
    const drawn: number[] = [];
    // Two requesters asking again in each frame they get, like the logo's loop.
    const loop = () =>
      source.request((time) => {
        drawn.push(time);
        loop();
      });
    loop();
    loop();
    w.until(1000);
    const times = [...new Set(drawn)];
    expect(drawn.length).toBe(2 * times.length);
    const gaps = times.slice(1).map((t, i) => t - times[i]!);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(99.9);
    // Each frame the first after the spacing: about ten a second, not fewer.
    expect(Math.max(...gaps)).toBeLessThan(100 + 1000 / 60);
    expect(times.length).toBeGreaterThanOrEqual(9);
  });

  it("gives a request long after the last frame the next one, and nothing once cancelled", () => {
    const w = testWindow();
    const source = spacedFrames(100, w.win);
    const drawn: number[] = [];
    source.request((t) => drawn.push(t));
    w.until(17);
    expect(drawn).toHaveLength(1);
    w.until(500);
    source.request((t) => drawn.push(t));
    w.until(517);
    expect(drawn).toHaveLength(2);
    // Cancelled while it waits out the spacing, and while it waits for its frame.
    source.cancel(source.request((t) => drawn.push(t)));
    const late = source.request((t) => drawn.push(t));
    while (w.frames() === 0) w.step();
    source.cancel(late);
    w.until(1000);
    expect([drawn.length, w.timers(), w.frames()]).toEqual([2, 0, 0]);
    expect(source.spacing).toBe(100);
  });
});
