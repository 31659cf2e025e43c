// The motion of the logo's two bubbles: they orbit a vertical axis, the
// upper one half a turn behind the lower one, and brake onto whole turns so
// that the logo always comes to rest in its resting pose. Pure: the element
// (components/logo) feeds frame times and paints the placements.
// Phases are in turns, speeds in turns per second, times in seconds,
// lengths in fractions of the element's size.

export const topSpeed = 1 / 1.3;
/** Top speed is reached after 0.468 s and 0.18 turn. */
export const acceleration = (topSpeed * topSpeed) / 0.36;
export const creepSpeed = 0.04 * topSpeed;
export const nextTurnMargin = 0.6;
export const arrivalTolerance = 0.0001;
const smallestRemaining = 0.000001;
const trailGain = 3;
const trailCap = 1.5 * topSpeed;
/** A late frame (hidden window, stalled page) moves the bubbles by at most this. */
export const longestFrame = 1 / 20;

/**
 * The most a frame moves the bubbles when frames come at least `spacing`
 * seconds apart: a frame and a half, so that spaced frames keep the orbit's
 * speed and only a stall is cut short.
 */
export function frameLimit(spacing = 0): number {
  return Math.max(longestFrame, 1.5 * spacing);
}
export const releasePhase = 0.5;

const orbitRadius = 0.28;
const viewerDistance = 2.2;
const backDimming = 0.32;
const crossFadeBand = 0.16;

export type BubbleMode = "idle" | "run" | "stop";

export function brakingDistance(speed: number): number {
  return (speed * speed) / (2 * acceleration);
}

/**
 * The whole turn to stop on: the next one at or above `phase`, or the one
 * after when it is nearer than 0.6 of the braking distance (a bubble exactly
 * on a whole turn while moving goes round once more).
 */
export function stopTarget(phase: number, speed: number): number {
  const next = Math.ceil(phase);
  return next - phase < nextTurnMargin * brakingDistance(speed) ? next + 1 : next;
}

/** `lag` reduced by its nearest whole number, halves rounding upward (as Math.round). */
export function wrapLag(lag: number): number {
  return lag - Math.round(lag);
}

export function smoothstep(a: number, b: number, x: number): number {
  const t = Math.min(1, Math.max(0, (x - a) / (b - a)));
  return t * t * (3 - 2 * t);
}

export interface Placement {
  depth: number;
  dim: number;
  zIndex: number;
  /** CSS transform in pixels, scaling about the bubble's centre. */
  transform: string;
  diameter: number;
}

export class LogoBubble {
  phase = 0;
  speed = 0;
  mode: BubbleMode = "idle";
  target = 0;
  /** Results of the last placement. */
  depth = 0;
  dim = 1;
  zIndex = 2000;
  transform = "";

  constructor(
    readonly radius: number,
    readonly cy: number,
    readonly isTop: boolean,
  ) {}

  run(): void {
    this.mode = "run";
  }

  stopAt(target: number): void {
    this.target = target;
    this.mode = "stop";
  }

  private accelerate(dt: number): void {
    this.speed = Math.min(topSpeed, this.speed + acceleration * dt);
  }

  step(dt: number): void {
    if (this.mode === "run") {
      this.accelerate(dt);
      this.phase += this.speed * dt;
    } else if (this.mode === "stop") {
      const remaining = this.target - this.phase;
      if (remaining <= brakingDistance(this.speed)) {
        const deceleration = (this.speed * this.speed) / (2 * Math.max(remaining, smallestRemaining));
        this.speed = Math.max(this.speed - deceleration * dt, creepSpeed);
      } else {
        this.accelerate(dt);
      }
      this.phase += this.speed * dt;
      if (this.phase >= this.target - arrivalTolerance) {
        this.phase = this.target;
        this.speed = 0;
        this.mode = "idle";
      }
    }
  }

  /** Follows `leader` half a turn behind, by the shortest way round. */
  trail(leader: LogoBubble, dt: number): void {
    const lag = wrapLag(leader.phase - releasePhase - this.phase);
    const wanted = Math.min(trailCap, Math.max(0, leader.speed + trailGain * lag));
    const change = 2 * acceleration * dt;
    this.speed += Math.max(-change, Math.min(change, wanted - this.speed));
    this.phase += this.speed * dt;
  }

  place(size: number): Placement {
    const angle = 2 * Math.PI * this.phase;
    const depth = orbitRadius * Math.cos(angle);
    const scale = (viewerDistance - orbitRadius) / (viewerDistance - depth);
    const axis = this.isTop ? 0.29 : 0.31;
    const cx = axis + orbitRadius * Math.sin(angle) * scale;
    const cy = 0.5 + (this.cy - 0.5) * scale;
    this.depth = depth;
    this.dim = depth < 0 ? 1 + (backDimming * depth) / orbitRadius : 1;
    this.zIndex = 2000 + 10 * Math.round(1000 * depth);
    const x = (cx - this.radius) * size;
    const y = (cy - this.radius) * size;
    this.transform = `translate(${x}px, ${y}px) scale(${scale})`;
    return { depth, dim: this.dim, zIndex: this.zIndex, transform: this.transform, diameter: 2 * this.radius * size };
  }
}

/** How far the upper copy above the lower bubble shows: 0 at rest, 1 well in front. */
export function frontShare(top: LogoBubble, bottom: LogoBubble): number {
  return smoothstep(0, crossFadeBand, top.depth - bottom.depth);
}
