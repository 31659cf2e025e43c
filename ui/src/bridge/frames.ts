// Bursts of events applied once per drawn frame: the page draws at most once
// a frame, so a state update more often than that only costs renders nobody
// sees. A page in a hidden window gets no frames and so applies nothing until
// it is shown again, then the latest value.

/** Where the frames come from; tests put in their own. */
export interface FrameSource {
  /** `cb` gets the frame's time (ms, the animation frames' clock). */
  request(cb: (time: number) => void): number;
  cancel(id: number): void;
  /** The least time between two frames (ms); absent: the display's rate. */
  readonly spacing?: number;
}

export const animationFrames: FrameSource = {
  request: (cb) => requestAnimationFrame(cb),
  cancel: (id) => cancelAnimationFrame(id),
};

/** What `spacedFrames` needs of the window. */
export type FrameWindow = Pick<
  Window,
  "requestAnimationFrame" | "cancelAnimationFrame" | "setTimeout" | "clearTimeout" | "performance"
>;

/**
 * Animation frames at most one per `spacing` ms: a request made sooner after
 * the last frame waits out the rest of the spacing, then takes the next
 * animation frame. Every requester shares the one spacing, so what moves on
 * the page moves in the same frames. For a page painted on the CPU, which
 * pays for each frame it draws.
 */
export function spacedFrames(spacing: number, win: FrameWindow = window): FrameSource {
  // Half a display frame early: the frame after the wait is then the one due.
  const early = 8;
  let due = 0;
  let next = 1;
  const waits = new Map<number, { timer: number; frame: number }>();
  return {
    spacing,
    request(cb) {
      const id = next++;
      const wait = { timer: 0, frame: 0 };
      waits.set(id, wait);
      const draw = (time: number) => {
        waits.delete(id);
        due = time + spacing - early;
        cb(time);
      };
      wait.timer = win.setTimeout(
        () => {
          wait.timer = 0;
          wait.frame = win.requestAnimationFrame(draw);
        },
        Math.max(0, due - win.performance.now()),
      );
      return id;
    },
    cancel(id) {
      const wait = waits.get(id);
      if (!wait) return;
      waits.delete(id);
      if (wait.timer) win.clearTimeout(wait.timer);
      if (wait.frame) win.cancelAnimationFrame(wait.frame);
    },
  };
}

let pageFrames: FrameSource = animationFrames;

/** The frames the page's own batches use from now on (`latestPerFrame`'s default). */
export function setPageFrames(source: FrameSource): void {
  pageFrames = source;
}

export interface LatestPerFrame<T> {
  /** Keeps `value` as the one to apply at the next frame, in place of any kept before. */
  push(value: T): void;
  /** Drops the kept value and its frame. */
  cancel(): void;
}

/**
 * Hands `apply` the latest value pushed since the last frame, once at the
 * next frame: N pushes between two frames give one `apply`, with the last.
 */
export function latestPerFrame<T>(apply: (value: T) => void, frames: FrameSource = pageFrames): LatestPerFrame<T> {
  let kept: { value: T } | null = null;
  let frame = 0;
  const due = () => {
    frame = 0;
    const k = kept;
    kept = null;
    if (k) apply(k.value);
  };
  return {
    push(value) {
      kept = { value };
      if (!frame) frame = frames.request(due);
    },
    cancel() {
      if (frame) frames.cancel(frame);
      frame = 0;
      kept = null;
    },
  };
}
