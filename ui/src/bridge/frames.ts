// Bursts of events applied once per drawn frame: the page draws at most once
// a frame, so a state update more often than that only costs renders nobody
// sees. A page in a hidden window gets no frames and so applies nothing until
// it is shown again, then the latest value.

/** Where the frames come from; tests put in their own. */
export interface FrameSource {
  request(cb: () => void): number;
  cancel(id: number): void;
}

export const animationFrames: FrameSource = {
  request: (cb) => requestAnimationFrame(() => cb()),
  cancel: (id) => cancelAnimationFrame(id),
};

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
export function latestPerFrame<T>(apply: (value: T) => void, frames: FrameSource = animationFrames): LatestPerFrame<T> {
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
