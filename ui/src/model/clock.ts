/**
 * The page's two clocks: the wall clock (ms since 1970, comparable with the
 * program's time stamps) and a monotonic one (ms, for rates between events).
 * Tests hand in their own.
 */
export interface Clock {
  wall(): number;
  mono(): number;
}

export const systemClock: Clock = {
  wall: () => Date.now(),
  mono: () => performance.now(),
};
