import { describe, expect, it } from "vitest";
import { LogoBubble, acceleration, brakingDistance, stopTarget, topSpeed, wrapLag } from "./logoMotion";

describe("logo motion", () => {
  it("reaches top speed after 0.468 s and brakes from it in 0.18 turn", () => {
    expect(topSpeed / acceleration).toBeCloseTo(0.468, 6);
    expect(brakingDistance(topSpeed)).toBeCloseTo(0.18, 9);
  });

  it.each([
    [0, 0, 0],
    [0.3, topSpeed, 1],
    [0.89, topSpeed, 1],
    [0.9, topSpeed, 2],
    [1, topSpeed, 2],
    [1.2, 0.1, 2],
    [3, 0, 3],
  ])("from phase %d at speed %d the stop target is %d", (phase, speed, target) => {
    expect(stopTarget(phase, speed)).toBe(target);
  });

  it.each([
    [0.25, 0.25],
    [0.5, -0.5],
    [-0.5, -0.5],
    [0.7, -0.3],
    [-0.7, 0.3],
    [1.5, -0.5],
    [-2.25, -0.25],
  ])("a lag of %d wraps to %d, halves upward like Math.round", (lag, wrapped) => {
    expect(wrapLag(lag)).toBeCloseTo(wrapped, 12);
  });

  it("brakes onto its target exactly, never past it", () => {
    const b = new LogoBubble(0.31, 0.69, false);
    b.run();
    for (let i = 0; i < 120; i++) b.step(1 / 60);
    b.stopAt(stopTarget(b.phase, b.speed));
    const target = b.target;
    let frames = 0;
    while (b.mode !== "idle" && frames++ < 600) {
      b.step(1 / 60);
      expect(b.phase).toBeLessThanOrEqual(target);
    }
    expect([b.mode, b.phase, b.speed]).toEqual(["idle", target, 0]);
  });

  it("trails its leader half a turn behind", () => {
    const lead = new LogoBubble(0.31, 0.69, false);
    const trail = new LogoBubble(0.25, 0.25, true);
    lead.run();
    trail.run();
    for (let i = 0; i < 600; i++) {
      lead.step(1 / 60);
      trail.trail(lead, 1 / 60);
    }
    // Within one frame's motion: the trailer reacts to the leader's new phase.
    expect(Math.abs(wrapLag(lead.phase - 0.5 - trail.phase))).toBeLessThanOrEqual(topSpeed / 60 + 1e-9);
    expect(trail.speed).toBeCloseTo(topSpeed, 3);
  });

  it("places the resting pose in front, undimmed", () => {
    const b = new LogoBubble(0.31, 0.69, false);
    const p = b.place(100);
    expect([p.depth, p.dim, p.zIndex, p.diameter]).toEqual([0.28, 1, 4800, 62]);
    const [x, y, scale] = p.transform.match(/-?[\d.]+/g)!.map(Number);
    expect([x, y, scale]).toEqual([0, expect.closeTo(38, 9), 1]);
    b.phase = 0.5;
    const back = b.place(100);
    expect(back.dim).toBeCloseTo(0.68, 9);
    expect(back.zIndex).toBe(-800);
  });
});
