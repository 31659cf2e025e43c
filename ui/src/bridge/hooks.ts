// The page state that follows the program's events.

import { useCallback, useEffect, useRef, useState } from "react";
import { useClock } from "../components/clock";
import { readProgress, readSnapshot, readTransfer } from "../model/read";
import { nextTransfer, type TransferSample } from "../model/transfer";
import type { AppSnapshot, Progress, Transfer } from "../model/types";
import { backend } from "./backend";
import { latestPerFrame } from "./frames";
import { subscribe } from "./transport";

/** How long the start-up waits before asking again for a snapshot it didn't get. */
export const snapshotRetryMs = 1000;

export type SetSnapshot = (snap: AppSnapshot | null) => void;

/**
 * The current snapshot (null until the first) and its setter, which ignores
 * null so that a command reply that carries no snapshot changes nothing.
 *
 * At mount it follows "snapshot" and asks for the current one at once;
 * whichever of a reply and an event arrives last wins. A failed (or
 * snapshot-less) reply is asked again every second until a snapshot has
 * arrived by either road: an idle program may send no event for a long time.
 */
export function useSnapshot(): [AppSnapshot | null, SetSnapshot] {
  const [snap, setSnap] = useState<AppSnapshot | null>(null);
  const onSnap = useCallback<SetSnapshot>((s) => {
    if (s) setSnap(s);
  }, []);

  useEffect(() => {
    let alive = true;
    let arrived = false;
    let timer: ReturnType<typeof setTimeout> | undefined;

    const apply = (s: AppSnapshot | null): boolean => {
      if (!alive || !s) return false;
      arrived = true;
      setSnap(s);
      return true;
    };
    const retry = () => {
      if (alive && !arrived && timer === undefined) timer = setTimeout(ask, snapshotRetryMs);
    };
    function ask() {
      timer = undefined;
      if (!alive || arrived) return;
      backend.snapshot().then((s) => {
        if (!apply(s)) retry();
      }, retry);
    }

    const unsubscribe = subscribe("snapshot", (payload) => apply(readSnapshot(payload)));
    ask();
    return () => {
      alive = false;
      clearTimeout(timer);
      unsubscribe();
    };
  }, []);

  return [snap, onSnap];
}

/**
 * The current transfer with its speed, or null. Each event updates the speed
 * sample as it arrives (its arrival time counts); the state takes the latest
 * value once per frame.
 */
export function useTransfer(): Transfer | null {
  const clock = useClock();
  const [transfer, setTransfer] = useState<Transfer | null>(null);
  const sample = useRef<TransferSample | null>(null);

  useEffect(() => {
    const shown = latestPerFrame(setTransfer);
    const unsubscribe = subscribe("transfer", (payload) => {
      const step = nextTransfer(sample.current, readTransfer(payload), clock.mono());
      sample.current = step.sample;
      shown.push(step.transfer);
    });
    return () => {
      unsubscribe();
      shown.cancel();
    };
  }, [clock]);
  return transfer;
}

/**
 * The progress of the pass: the snapshot's `progress` at mount, then every
 * "progress" event (null included), the latest of them once per frame; later
 * snapshots don't touch it. None while the current snapshot has no status.
 */
export function useProgress(snap: AppSnapshot | null): Progress | null {
  const [progress, setProgress] = useState<Progress | null>(() => snap?.progress ?? null);
  useEffect(() => {
    const shown = latestPerFrame(setProgress);
    const unsubscribe = subscribe("progress", (payload) => shown.push(readProgress(payload)));
    return () => {
      unsubscribe();
      shown.cancel();
    };
  }, []);
  return snap?.status ? progress : null;
}

/**
 * Follows "navigate": every payload is handed on as text (a non-text as the
 * empty text, which names no view). `setView` should be stable (a state setter).
 */
export function useNavigate(setView: (view: string) => void): void {
  useEffect(() => subscribe("navigate", (payload) => setView(typeof payload === "string" ? payload : "")), [setView]);
}
