import { describe, expect, it } from "vitest";
import { latestPerFrame, type FrameSource } from "./frames";

/** Frames that come when the test says. */
function testFrames() {
  const due = new Map<number, () => void>();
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
    for (const cb of now) cb();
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
