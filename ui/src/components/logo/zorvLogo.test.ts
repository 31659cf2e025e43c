import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { stopTarget, topSpeed } from "../../model/logoMotion";
import { defineLogo, setLogoFrames, browserFrames, type FrameSource, type LogoElement } from "./zorvLogo";

/** Frames on demand: each `frame` advances the clock and runs the pending request. */
class ManualFrames implements FrameSource {
  time = 0;
  spacing?: number;
  private nextId = 1;
  private pending = new Map<number, (t: number) => void>();
  request(cb: (t: number) => void) {
    const id = this.nextId++;
    this.pending.set(id, cb);
    return id;
  }
  cancel(id: number) {
    this.pending.delete(id);
  }
  now() {
    return this.time;
  }
  get waiting() {
    return this.pending.size;
  }
  frame(ms = 1000 / 60) {
    this.time += ms;
    const due = [...this.pending.values()];
    this.pending.clear();
    for (const cb of due) cb(this.time);
  }
  /** Runs frames until `done` holds; gives the number run. */
  until(done: () => boolean, ms = 1000 / 60, limit = 10_000) {
    let n = 0;
    while (!done()) {
      if (n++ >= limit || this.waiting === 0) throw new Error(`condition not met after ${n} frames`);
      this.frame(ms);
    }
    return n;
  }
}

let frames: ManualFrames;
let logo: LogoElement;
let settled: number;

function mount(attrs: Record<string, string> = {}): LogoElement {
  const el = document.createElement("zorv-logo") as LogoElement;
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  el.addEventListener("zorv-settled", () => settled++);
  document.body.append(el);
  return el;
}

function reducedMotion(on: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: on && query === "(prefers-reduced-motion: reduce)",
    addEventListener() {},
    removeEventListener() {},
  }));
}

beforeEach(() => {
  defineLogo();
  frames = new ManualFrames();
  setLogoFrames(frames);
  settled = 0;
  logo = mount();
});

afterEach(() => {
  document.body.replaceChildren();
  setLogoFrames(browserFrames);
  vi.unstubAllGlobals();
});

describe("zorv-logo", () => {
  it("registers once and labels itself as an image", () => {
    defineLogo();
    expect(customElements.get("zorv-logo")).toBeDefined();
    expect([logo.getAttribute("role"), logo.getAttribute("aria-label")]).toEqual(["img", "zorv"]);
    const labelled = mount({ role: "presentation", "aria-label": "" });
    expect([labelled.getAttribute("role"), labelled.getAttribute("aria-label")]).toEqual(["presentation", ""]);
  });

  it.each([
    [null, 160],
    ["", 160],
    ["abc", 160],
    ["0", 160],
    ["50", 50],
    ["21.5", 21.5],
  ])("size %j gives %d px", (size, px) => {
    const el = size === null ? mount() : mount({ size });
    expect(el._u).toBe(px);
    expect(el.style.getPropertyValue("--s")).toBe(`${px}px`);
    const bottom = el.shadowRoot!.querySelector<HTMLElement>(".bubble.bottom")!;
    expect(bottom.style.width).toBe(`${2 * 0.31 * px}px`);
  });

  // Frames spaced by the page (painted on the CPU) move the bubbles by their whole time.
  it.each([
    ["60 fps", 1000 / 60, undefined],
    ["10 fps from frames spaced 100 ms", 100, 100],
  ])("releases the upper bubble about 0.88 s into a run at %s", (_name, ms, spacing) => {
    frames.spacing = spacing;
    logo.startLoading();
    const n = frames.until(() => logo._topStarted, ms);
    const seconds = (n * ms) / 1000;
    expect(seconds).toBeGreaterThan(0.86);
    expect(seconds).toBeLessThan(0.9 + ms / 1000);
    expect(logo._top.mode).toBe("run");
  });

  it.each([
    ["at 60 fps (1/20 s)", undefined, 1 / 20],
    ["spaced 100 ms (0.15 s)", 100, 0.15],
  ])("after a stall %s moves the bubbles by a frame and a half at most", (_name, spacing, most) => {
    frames.spacing = spacing;
    logo.startLoading();
    frames.until(() => logo._bot.speed === topSpeed);
    const phase = logo._bot.phase;
    frames.frame(2000);
    expect(logo._bot.phase - phase).toBeCloseTo(topSpeed * most, 9);
  });

  it("settles in the first frame when stopped before it, with one event", () => {
    logo.startLoading();
    logo.stopLoading();
    expect(logo._bot.target).toBe(0);
    frames.frame();
    expect(settled).toBe(1);
    expect(logo._topStarted).toBe(false);
    expect(frames.waiting).toBe(0);
  });

  it("stopped before half a turn, both bubbles rest on turn 1", () => {
    logo.startLoading();
    frames.frame();
    logo.stopLoading();
    expect(logo._bot.target).toBe(1);
    frames.until(() => logo._topStarted);
    expect([logo._top.mode, logo._top.target]).toEqual(["stop", 1]);
    frames.until(() => settled > 0);
    expect(settled).toBe(1);
    expect([logo._bot.phase, logo._top.phase, logo._topStarted]).toEqual([0, 0, false]);
  });

  it("stopped at full speed, ends on the turn its margin allows and fires one event", () => {
    logo.startLoading();
    for (let i = 0; i < 200; i++) frames.frame();
    const { phase, speed } = logo._bot;
    logo.stopLoading();
    expect(logo._bot.target).toBe(Math.ceil(phase) - phase < 0.108 ? Math.ceil(phase) + 1 : Math.ceil(phase));
    expect(speed).toBeCloseTo(1 / 1.3, 9);
    expect(logo._top.target).toBeGreaterThanOrEqual(logo._bot.target);
    frames.until(() => settled > 0);
    for (let i = 0; i < 10; i++) frames.frame();
    expect(settled).toBe(1);
    expect(frames.waiting).toBe(0);
  });

  it("resumes from its present speed when started again while braking", () => {
    logo.startLoading();
    for (let i = 0; i < 100; i++) frames.frame();
    logo.stopLoading();
    frames.until(() => logo._bot.speed < 0.5);
    const speed = logo._bot.speed;
    logo.startLoading();
    frames.frame();
    expect(logo._bot.mode).toBe("run");
    expect(logo._bot.speed).toBeGreaterThan(speed);
    expect(logo._bot.speed - speed).toBeLessThan(0.03);
    logo.stopLoading();
    expect(logo._bot.target).toBe(stopTarget(logo._bot.phase, logo._bot.speed));
    expect(logo._bot.target).toBeGreaterThan(1);
    frames.until(() => settled > 0);
    expect(settled).toBe(1);
  });

  it("fires nothing when stopped at rest", () => {
    logo.stopLoading();
    expect([settled, frames.waiting]).toEqual([0, 0]);
  });

  it("follows the loading attribute and property", () => {
    logo.setAttribute("loading", "");
    expect([logo.loading, frames.waiting]).toEqual([true, 1]);
    logo.removeAttribute("loading");
    expect(logo.loading).toBe(false);
    logo.loading = true;
    expect(logo.hasAttribute("loading")).toBe(true);
    logo.loading = false;
    expect(logo.hasAttribute("loading")).toBe(false);
    frames.until(() => settled > 0);
  });

  it("cancels its frame when removed and picks up when put back", () => {
    logo.startLoading();
    frames.frame();
    const phase = logo._bot.phase;
    logo.remove();
    expect([frames.waiting, logo._raf]).toEqual([0, 0]);
    document.body.append(logo);
    expect(frames.waiting).toBe(1);
    frames.frame();
    expect(logo._bot.phase).toBeGreaterThan(phase);
  });

  it("under reduced motion pulses instead of orbiting and settles at once on stop", () => {
    reducedMotion(true);
    const el = mount();
    expect(el.classList.contains("reduced")).toBe(true);
    el.startLoading();
    expect(frames.waiting).toBe(0);
    el.stopLoading();
    expect(settled).toBe(1);
    el.stopLoading();
    expect(settled).toBe(2);
  });

  it("crosses the upper bubble over in front of the lower one smoothly", () => {
    logo.startLoading();
    const root = logo.shadowRoot!;
    const below = root.querySelector<HTMLElement>(".bubble.top")!;
    const above = root.querySelector<HTMLElement>(".bubble.top-front")!;
    expect([below.style.opacity, above.style.opacity]).toEqual(["1", "0"]);
    frames.until(() => Number(above.style.opacity) > 0.99);
    expect(Number(below.style.opacity)).toBeLessThan(0.01);
    expect(Number(above.style.zIndex)).toBeGreaterThan(Number(root.querySelector<HTMLElement>(".bubble.bottom")!.style.zIndex));
  });
});
