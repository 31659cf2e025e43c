// <zorv-logo>: the product logo, two glass bubbles that orbit while the
// program works and settle in the resting pose when it stops, then fire
// "zorv-settled". Self-contained: its own shadow tree, style and frame loop.

import { LogoBubble, frameLimit, frontShare, releasePhase, stopTarget } from "../../model/logoMotion";
import { logoStyle } from "./logoStyle";

/** Where the element gets its frames and monotonic time; tests put in their own. */
export interface FrameSource {
  request(cb: (time: number) => void): number;
  cancel(id: number): void;
  now(): number;
  /** The least time between two frames (ms); absent: the display's rate. */
  readonly spacing?: number;
}

export const browserFrames: FrameSource = {
  request: (cb) => requestAnimationFrame(cb),
  cancel: (id) => cancelAnimationFrame(id),
  now: () => performance.now(),
};

let frames: FrameSource = browserFrames;

export function setLogoFrames(source: FrameSource): void {
  frames = source;
}

const defaultSize = 160;

function readSize(attr: string | null): number {
  const n = attr === null ? NaN : parseFloat(attr);
  return Number.isFinite(n) && n > 0 ? n : defaultSize;
}

/** A painted box remembers the diameter last written, to skip unchanged sizes. */
interface Box {
  el: HTMLElement;
  diameter: number;
}

function box(classes: string, part: string | null): Box {
  const el = document.createElement("div");
  el.className = classes;
  if (part) el.setAttribute("part", part);
  const rim = document.createElement("div");
  rim.className = "rim";
  el.append(rim);
  return { el, diameter: -1 };
}

function paint(b: Box, transform: string, opacity: number, zIndex: number, diameter: number): void {
  const s = b.el.style;
  s.transform = transform;
  s.opacity = String(opacity);
  s.zIndex = String(zIndex);
  if (b.diameter !== diameter) {
    b.diameter = diameter;
    s.width = s.height = `${diameter}px`;
  }
}

export class LogoElement extends HTMLElement {
  static observedAttributes = ["size", "loading"];

  _top = new LogoBubble(0.25, 0.25, true);
  _bot = new LogoBubble(0.31, 0.69, false);
  _topFront: Box;
  _spine: HTMLElement;
  _loading = false;
  _topStarted = false;
  _raf = 0;
  _last = 0;
  _rm: MediaQueryList | null = null;
  _u = defaultSize;
  private readonly topBox: Box;
  private readonly botBox: Box;
  private readonly onMotionPref = () => {
    const reduced = this.reducedMotion();
    this.classList.toggle("reduced", reduced);
    // Reduced motion switched on mid-orbit: the bubbles go straight to rest
    // instead of orbiting on unseen, and the pulse takes over.
    if (reduced && this._raf) {
      frames.cancel(this._raf);
      this._raf = 0;
      this.rest();
    }
  };

  constructor() {
    super();
    const root = this.attachShadow({ mode: "open" });
    const style = document.createElement("style");
    style.textContent = logoStyle;
    const stage = document.createElement("div");
    stage.className = "stage";
    stage.setAttribute("part", "stage");
    this._spine = document.createElement("div");
    this._spine.className = "spine";
    this._spine.setAttribute("part", "spine");
    this.topBox = box("bubble top", "bubble top");
    this.botBox = box("bubble bottom", "bubble bottom");
    this._topFront = box("bubble top-front", null);
    this._topFront.el.setAttribute("aria-hidden", "true");
    stage.append(this._spine, this.topBox.el, this.botBox.el, this._topFront.el);
    root.append(style, stage);
  }

  get loading(): boolean {
    return this._loading;
  }

  set loading(v: boolean) {
    if (v) this.startLoading();
    else this.stopLoading();
  }

  connectedCallback(): void {
    if (!this.getAttribute("role")) this.setAttribute("role", "img");
    if (!this.hasAttribute("aria-label")) this.setAttribute("aria-label", "zorv");
    this._rm = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
    this._rm?.addEventListener?.("change", this.onMotionPref);
    this.onMotionPref();
    this._applySize();
    if (this.hasAttribute("loading")) this.startLoading();
  }

  disconnectedCallback(): void {
    if (this._raf) frames.cancel(this._raf);
    this._raf = 0;
    this._rm?.removeEventListener?.("change", this.onMotionPref);
    this._rm = null;
  }

  attributeChangedCallback(name: string): void {
    if (name === "size") {
      this._applySize();
    } else if (name === "loading") {
      const on = this.hasAttribute("loading");
      if (on && !this._loading) this.startLoading();
      else if (!on && this._loading) this.stopLoading();
    }
  }

  startLoading(): void {
    this._loading = true;
    if (!this.hasAttribute("loading")) this.setAttribute("loading", "");
    if (this.reducedMotion()) return;
    this._bot.run();
    if (this._topStarted) this._top.run();
    this._kick();
  }

  stopLoading(): void {
    this._loading = false;
    if (this.hasAttribute("loading")) this.removeAttribute("loading");
    if (this.reducedMotion()) {
      this.settled();
      return;
    }
    if (this._bot.mode === "idle") return;
    this._bot.stopAt(stopTarget(this._bot.phase, this._bot.speed));
    if (this._topStarted) {
      this._top.stopAt(Math.max(stopTarget(this._top.phase, this._top.speed), this._bot.target));
    }
  }

  private reducedMotion(): boolean {
    return this._rm?.matches === true;
  }

  /** Both bubbles in the resting pose, the upper one waiting for its release. */
  private rest(): void {
    for (const b of [this._bot, this._top]) {
      b.phase = b.speed = 0;
      b.mode = "idle";
    }
    this._topStarted = false;
    this._render();
  }

  private settled(): void {
    this.dispatchEvent(new CustomEvent("zorv-settled"));
  }

  _applySize(): void {
    const u = readSize(this.getAttribute("size"));
    this._u = u;
    this.style.setProperty("--s", `${u}px`);
    const s = this._spine.style;
    s.width = `${0.11 * u}px`;
    s.height = `${0.96 * u}px`;
    s.transform = `translate(0px, ${0.02 * u}px)`;
    s.zIndex = "2000";
    this._render();
  }

  _kick(): void {
    if (this._raf) return;
    this._last = frames.now();
    this._raf = frames.request(this._tick);
  }

  private readonly _tick = (time: number): void => {
    this._raf = 0;
    const dt = Math.min(Math.max(0, (time - this._last) / 1000), frameLimit((frames.spacing ?? 0) / 1000));
    this._last = time;
    this._bot.step(dt);
    if (!this._topStarted && this._bot.phase >= releasePhase) this.releaseTop();
    if (this._bot.mode === "run" && this._top.mode === "run") this._top.trail(this._bot, dt);
    else this._top.step(dt);
    this._render();

    if (this._bot.mode === "idle" && this._top.mode === "idle" && !this._loading) {
      this.rest();
      this.settled();
    } else {
      this._raf = frames.request(this._tick);
    }
  };

  private releaseTop(): void {
    this._topStarted = true;
    if (this._loading) this._top.run();
    else if (this._bot.mode === "stop") this._top.stopAt(this._bot.target);
    else this._top.stopAt(Math.ceil(this._bot.phase));
  }

  _render(): void {
    const u = this._u;
    const bot = this._bot.place(u);
    const top = this._top.place(u);
    const base = bot.zIndex + 5;
    const f = frontShare(this._top, this._bot);
    paint(this.botBox, bot.transform, bot.dim, base, bot.diameter);
    paint(this.topBox, top.transform, top.dim * (1 - f), Math.min(top.zIndex, base - 1), top.diameter);
    paint(this._topFront, top.transform, top.dim * f, Math.max(top.zIndex, base + 1), top.diameter);
  }
}

/** Registers the element once; a second registration is skipped. */
export function defineLogo(): void {
  if (typeof customElements !== "undefined" && !customElements.get("zorv-logo")) {
    customElements.define("zorv-logo", LogoElement);
  }
}
