// The two views of the update state: the Overview's banner and the first row
// of Settings' About section. Neither keeps update state of its own; each
// has its own install failure text, so a failure shows in the view pressed.

import { Download, ExternalLink, RotateCw } from "lucide-react";
import { useCallback, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import type { SetSnapshot } from "../bridge/hooks";
import { backend } from "../bridge/backend";
import { errorText } from "../bridge/errorText";
import { Button } from "../components/Button";
import { ErrorNote } from "../components/blocks";
import { useClock } from "../components/clock";
import { Spinner } from "../components/Spinner";
import { bannerText, downloadPercent, rowLine, splitReleaseNotes } from "../model/update";
import type { AppSnapshot } from "../model/types";

/** One view's install: its last failure text and the press. */
export function useInstall(): { error: string; install: () => Promise<void> } {
  const [error, setError] = useState("");
  const install = useCallback(async () => {
    setError("");
    try {
      await backend.installUpdate();
    } catch (failure) {
      setError(errorText(failure));
    }
  }, []);
  return { error, install };
}

/** How long the update row's button takes no click after it turned into "Update now" in place. */
const SETTLE_MS = 600;

/**
 * A guard for a button whose action changes in place under the pointer:
 * once it has turned into `guarded` while shown, it takes no click for
 * SETTLE_MS, and a pointer press that began before the change never counts
 * (the browser would deliver its click to the new action). A button shown
 * with `guarded` from the start takes every click.
 */
function useSettledPress(action: string, guarded: string) {
  const clock = useClock();
  const shown = useRef(action);
  const changes = useRef(0);
  const changedAt = useRef<number | null>(null);
  const pressedDuring = useRef(-1);
  // Runs before the browser can hand the page another event after the change.
  useLayoutEffect(() => {
    if (shown.current === action) return;
    shown.current = action;
    changes.current += 1;
    changedAt.current = action === guarded ? clock.mono() : null;
  }, [action, guarded, clock]);
  const onPointerDown = useCallback(() => {
    pressedDuring.current = changes.current;
  }, []);
  const takes = useCallback(
    (e: MouseEvent) => {
      const at = changedAt.current;
      if (at === null) return true;
      if (clock.mono() - at < SETTLE_MS) return false;
      // A click of a pointer (detail > 0) counts only when its press began on this action.
      return e.detail === 0 || pressedDuring.current === changes.current;
    },
    [clock],
  );
  return { onPointerDown, takes };
}

export function UpdateBanner({ snap }: { snap: AppSnapshot }) {
  const { error, install } = useInstall();
  const u = snap.update;
  const text = bannerText(u, snap.version);
  if (!text) {
    return error ? <ErrorNote>{error}</ErrorNote> : null;
  }
  const notes = u.state === "available" ? splitReleaseNotes(u.notes) : null;
  const pct = u.state === "downloading" ? downloadPercent(u) : null;

  return (
    <div className="rounded-xl border border-accent-500/30 bg-accent-50 p-4 dark:bg-accent-500/10">
      <div className="flex flex-wrap items-center gap-x-3 gap-y-2">
        <Download className="size-5 shrink-0 text-accent-600" aria-hidden="true" />
        <div className="min-w-48 flex-1">
          <p className="font-semibold">{text.title}</p>
          <p className="text-sm text-zinc-600 dark:text-zinc-300">{text.line}</p>
        </div>
        {u.state === "available" ? (
          <div className="flex gap-2">
            {notes?.link ? (
              // The server chooses this address: the tooltip shows where it goes before it is opened.
              <Button
                variant="ghost"
                icon={<ExternalLink className="size-4" aria-hidden="true" />}
                title={notes.link}
                onClick={() => void backend.openExternal(notes.link!).catch(() => {})}
              >
                What's new
              </Button>
            ) : null}
            <Button
              variant="primary"
              icon={<Download className="size-4" aria-hidden="true" />}
              onClick={() => void install()}
            >
              Update now
            </Button>
          </div>
        ) : null}
        {u.state === "installing" ? <Spinner className="size-5 text-accent-600" /> : null}
      </div>
      {notes?.text ? (
        <p className="selectable mt-2 line-clamp-3 text-sm whitespace-pre-line text-zinc-600 dark:text-zinc-400">
          {notes.text}
        </p>
      ) : null}
      {u.state === "downloading" ? (
        <div
          className="mt-3 h-1.5 overflow-hidden rounded-full bg-white/70 dark:bg-zinc-800"
          role="progressbar"
          aria-label="Download"
          aria-valuenow={pct ?? undefined}
        >
          {pct === null ? (
            <div className="h-full w-1/3 animate-pulse rounded-full bg-accent-600" />
          ) : (
            <div className="h-full rounded-full bg-accent-600 transition-[width] duration-200" style={{ width: `${pct}%` }} />
          )}
        </div>
      ) : null}
      {error ? (
        <div className="mt-3">
          <ErrorNote>{error}</ErrorNote>
        </div>
      ) : null}
    </div>
  );
}

export function UpdateRow({ snap, onSnap }: { snap: AppSnapshot; onSnap: SetSnapshot }) {
  const { error, install } = useInstall();
  const now = useClock().wall();
  const u = snap.update;
  const failed = u.state === "failed";
  // A background check that lands turns "Check for updates" into "Update now" in place:
  // a click on its way must not install.
  const press = useSettledPress(u.state === "available" ? "install" : "check", "install");

  return (
    <div className="px-4 py-3">
      <div className="flex items-center gap-4">
        <div className="min-w-0 flex-1">
          <p className="text-sm font-medium">Zorv Sync {snap.version}</p>
          <p
            className={`selectable text-xs ${failed ? "text-red-600 dark:text-red-400" : "text-zinc-500 dark:text-zinc-400"}`}
          >
            {rowLine(u, now)}
          </p>
        </div>
        <div className="shrink-0">
          {u.state === "available" ? (
            <Button
              variant="primary"
              icon={<Download className="size-4" aria-hidden="true" />}
              onPointerDown={press.onPointerDown}
              onClick={(e) => {
                if (press.takes(e)) void install();
              }}
            >
              Update now
            </Button>
          ) : (
            <Button
              variant="ghost"
              icon={<RotateCw className="size-4" aria-hidden="true" />}
              busy={u.state === "checking"}
              disabled={u.state === "downloading" || u.state === "installing"}
              onPointerDown={press.onPointerDown}
              // A failed check comes back as the state "failed" inside the reply.
              onClick={() => void backend.checkUpdate().then(onSnap, () => {})}
            >
              Check for updates
            </Button>
          )}
        </div>
      </div>
      {error ? (
        <div className="mt-2">
          <ErrorNote>{error}</ErrorNote>
        </div>
      ) : null}
    </div>
  );
}
