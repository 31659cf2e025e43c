import {
  ExternalLink,
  FolderPlus,
  HardDrive,
  Pause,
  Play,
  RefreshCw,
  ServerOff,
  TriangleExclamationPoint,
} from "lucide-react";
import { memo, useState } from "react";
import { backend } from "../bridge/backend";
import { errorText } from "../bridge/errorText";
import { Button } from "../components/Button";
import { Card, ErrorNote } from "../components/blocks";
import { useClock } from "../components/clock";
import { LogoTile } from "../components/LogoTile";
import { ProgressBar, StatusChip } from "../components/PairStatus";
import { TransferCard, TransferPanel } from "../components/Transfer";
import { baseName, pluralize, serverPathLabel, sortPairs } from "../model/format";
import { overviewState } from "../model/overview";
import { pairStatus, progressFolder } from "../model/pairStatus";
import type { AppSnapshot, PairConfig, Progress } from "../model/types";
import { Alert, HoldAlert, type RunAction } from "./Alerts";
import type { OverviewProps } from "./props";
import { UpdateBanner } from "./Update";

const icon = (Icon: typeof Pause) => <Icon className="size-4" aria-hidden="true" />;

/**
 * How syncing stands, the work in flight, what waits for the user, the
 * update and every pair. Its buttons act through `run`: one busy key and one
 * error text for the whole view, dropped when the user leaves it.
 */
export function OverviewScreen({ snap, transfer, progress, onSnap, go }: OverviewProps) {
  const now = useClock().wall();
  const [error, setError] = useState("");
  const [busy, setBusy] = useState("");
  const o = overviewState(snap, progress, transfer, now);
  const status = snap.status;
  const noPairs = snap.pairs.length === 0;

  const run: RunAction = (key, call) => {
    setBusy(key);
    setError("");
    call()
      .then(
        (reply) => {
          if (typeof reply === "object" && reply !== null && "signedIn" in reply) onSnap(reply as AppSnapshot);
        },
        (failure) => setError(errorText(failure)),
      )
      .finally(() => setBusy(""));
  };

  return (
    <div className="space-y-4">
      <Card className="flex flex-wrap items-center justify-between gap-4 p-5">
        <div className="flex min-w-60 flex-1 items-center gap-4">
          <LogoTile size={64} spinning={o.spinning} />
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-2">
              <span className={`size-2 shrink-0 rounded-full ${o.dot}`} aria-hidden="true" />
              <h1 className="truncate text-lg font-semibold tracking-tight">{o.headline}</h1>
            </div>
            <p className="line-clamp-2 text-sm text-zinc-500 dark:text-zinc-400">{o.detail}</p>
          </div>
        </div>
        <div className="flex shrink-0 gap-2">
          <Button
            icon={icon(snap.paused ? Play : Pause)}
            busy={busy === "pause"}
            onClick={() => run("pause", () => backend.setPaused(!snap.paused))}
          >
            {snap.paused ? "Resume" : "Pause"}
          </Button>
          <Button
            icon={icon(RefreshCw)}
            busy={busy === "sync"}
            disabled={snap.paused || noPairs}
            onClick={() => run("sync", () => backend.syncNow())}
          >
            Sync now
          </Button>
        </div>
      </Card>

      <ErrorNote>{error}</ErrorNote>

      {o.shown ? (
        <TransferPanel progress={o.shown} transfer={transfer} folder={progressFolder(snap, o.shown)} />
      ) : transfer ? (
        <TransferCard transfer={transfer} />
      ) : null}

      {status?.signedOut ? (
        <Alert
          tone="red"
          icon={ServerOff}
          title="Zorv Sync was signed out"
          actions={
            // Its reply leaves the signed-in layout at once, so it never shows a spinner.
            <Button variant="primary" onClick={() => run("signout", () => backend.signOut())}>
              Sign in again
            </Button>
          }
        >
          The server no longer accepts this computer's sign-in (it may have been removed in Zorv's Computer area).
          Nothing syncs until you sign in again.
        </Alert>
      ) : null}

      {o.held.map((pair) => (
        <HoldAlert key={pair.id} pair={pair} run={run} busy={busy} />
      ))}

      {status && status.conflicts.length > 0 ? (
        <Alert
          tone="amber"
          icon={TriangleExclamationPoint}
          title={pluralize(status.conflicts.length, "conflict")}
          actions={
            <>
              <Button onClick={() => go("conflicts")}>Details</Button>
              <Button
                variant="primary"
                icon={icon(ExternalLink)}
                onClick={() => void backend.openWeb("/conflicts").catch(() => {})}
              >
                Resolve in Zorv
              </Button>
            </>
          }
        >
          These files were changed here and on another device. They're left untouched and paused until you choose which
          version to keep.
        </Alert>
      ) : null}

      {status && status.problems.length > 0 ? (
        <Card className="p-4">
          <h2 className="text-sm font-semibold">{`${pluralize(status.problems.length, "item")} can't sync`}</h2>
          <ul className="mt-2 max-h-40 space-y-1 overflow-y-auto text-sm">
            {status.problems.map((p) => (
              <ProblemLine key={`${p.pair}/${p.rel}`} rel={p.rel} reason={p.reason} />
            ))}
          </ul>
        </Card>
      ) : null}

      <UpdateBanner snap={snap} />

      {noPairs ? (
        <Card className="flex flex-col items-center gap-3 p-6 text-center">
          <FolderPlus className="size-8 text-accent-600" aria-hidden="true" />
          <h2 className="font-semibold">Choose a folder to sync</h2>
          <p className="max-w-sm text-sm text-zinc-500 dark:text-zinc-400">
            Desktop, Documents, Pictures or any folder. It appears in Zorv under Computer, shared by every computer that
            syncs it.
          </p>
          <Button variant="primary" onClick={() => go("folders")}>
            Add a folder
          </Button>
        </Card>
      ) : (
        <Card className="divide-y divide-zinc-100 dark:divide-zinc-800">
          {sortPairs(snap.pairs).map((pair) => (
            <PairRow key={pair.id} pair={pair} snap={snap} progress={progress} now={now} />
          ))}
        </Card>
      )}
    </div>
  );
}

/** One item that can't sync; drawn again only when it changes (the list holds up to 200). */
const ProblemLine = memo(function ProblemLine({ rel, reason }: { rel: string; reason: string }) {
  return (
    <li className="flex min-w-0 gap-2">
      <span className="selectable min-w-0 shrink truncate font-medium">{rel}</span>
      <span className="selectable min-w-0 flex-1 truncate text-zinc-500 dark:text-zinc-400">{reason}</span>
    </li>
  );
});

function PairRow({ pair, snap, progress, now }: { pair: PairConfig; snap: AppSnapshot; progress: Progress | null; now: number }) {
  const status = pairStatus(pair, snap, progress, now);
  const bar = status.fraction !== undefined && snap.pairs.length > 1;
  return (
    <div>
      <button
        type="button"
        title="Open folder"
        onClick={() => void backend.openLocal(pair.id).catch(() => {})}
        className="flex w-full items-center gap-3 px-4 py-3 text-left outline-none hover:bg-zinc-50 focus-visible:ring-2 focus-visible:ring-accent-500 focus-visible:ring-inset dark:hover:bg-zinc-800/50"
      >
        <HardDrive className="size-5 shrink-0 text-zinc-400" aria-hidden="true" />
        <span className="min-w-0 flex-1">
          <span className="block truncate font-medium">{baseName(pair.localPath)}</span>
          <span className="block truncate text-xs text-zinc-500 dark:text-zinc-400">
            {`${serverPathLabel(pair.remotePath)} · ${pair.mode === "backup" ? "Back up only" : "Two-way"}`}
          </span>
        </span>
        <StatusChip status={status} className="max-w-[55%] shrink-0" />
      </button>
      {bar ? (
        <div className="px-4 pb-3">
          <ProgressBar fraction={status.fraction!} />
        </div>
      ) : null}
    </div>
  );
}
