import { ArrowLeftRight, ArrowRight, FolderOpen, FolderPlus, Pause, Play, Trash } from "lucide-react";
import { useState } from "react";
import { backend } from "../bridge/backend";
import { errorText } from "../bridge/errorText";
import { Button } from "../components/Button";
import { Card, EmptyState, ErrorNote, PageHeader, Tag } from "../components/blocks";
import { useClock } from "../components/clock";
import { ProgressBar, StatusChip } from "../components/PairStatus";
import { Spinner } from "../components/Spinner";
import { baseName, serverPathLabel, sortPairs } from "../model/format";
import { pairStatus } from "../model/pairStatus";
import type { AppSnapshot, Mode, PairConfig, Progress } from "../model/types";
import { AddFolderForm } from "./AddFolderForm";
import type { SetSnapshot } from "../bridge/hooks";
import type { FoldersProps } from "./props";

/** Every pair of this computer as a card, and the add-folder form while it is open. */
export function FoldersScreen({ snap, onSnap, adding, setAdding, progress }: FoldersProps) {
  return (
    <>
      <PageHeader
        title="Folders"
        subtitle="Folders on this computer and where they live in Zorv."
        actions={
          adding ? null : (
            <Button
              variant="primary"
              icon={<FolderPlus className="size-4" aria-hidden="true" />}
              onClick={() => setAdding(true)}
            >
              Add folder
            </Button>
          )
        }
      />
      <div className="space-y-3">
        {adding ? (
          <AddFolderForm
            snap={snap}
            onCancel={() => setAdding(false)}
            onAdded={(reply) => {
              onSnap(reply);
              setAdding(false);
            }}
          />
        ) : null}
        {snap.pairs.length === 0 && !adding ? (
          <Card>
            <EmptyState icon={<FolderPlus className="size-10" aria-hidden="true" />} title="No folders yet">
              Add a folder to start syncing it with Zorv.
            </EmptyState>
          </Card>
        ) : (
          sortPairs(snap.pairs).map((pair) => (
            <PairCard key={pair.id} pair={pair} snap={snap} onSnap={onSnap} progress={progress} />
          ))
        )}
      </div>
    </>
  );
}

type BusyKey = "" | "pause" | "mode" | "remove";

const ghostIcon = (Icon: typeof Pause) => <Icon className="size-4" aria-hidden="true" />;

/**
 * One pair: its place, status and actions. One busy key: an action started
 * while another runs takes it over, and the first to finish clears it.
 */
export function PairCard({
  pair,
  snap,
  onSnap,
  progress,
}: {
  pair: PairConfig;
  snap: AppSnapshot;
  onSnap: SetSnapshot;
  progress: Progress | null;
}) {
  const now = useClock().wall();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState<BusyKey>("");
  const [error, setError] = useState("");
  const status = pairStatus(pair, snap, progress, now);
  const name = baseName(pair.localPath);
  const backup = pair.mode === "backup";

  async function act(key: Exclude<BusyKey, "">, call: () => Promise<AppSnapshot | null>) {
    setBusy(key);
    setError("");
    try {
      onSnap(await call());
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy("");
    }
  }

  const pauseLabel = pair.paused ? "Resume this folder" : "Pause this folder";
  return (
    <Card className="p-4">
      <div className="flex items-start gap-3">
        <FolderOpen className="mt-0.5 size-5 shrink-0 text-accent-600" aria-hidden="true" />
        <div className="min-w-0 flex-1 space-y-0.5">
          <div className="flex min-w-0 items-center gap-2">
            <h2 className="truncate font-medium">{name}</h2>
            {backup ? <Tag tone="blue">Backup only</Tag> : null}
          </div>
          <StatusChip status={status} withDetail />
          <p className="selectable truncate text-xs text-zinc-500 dark:text-zinc-400" title={pair.localPath}>
            {pair.localPath}
          </p>
          <p className="flex min-w-0 items-center gap-1.5 text-xs text-zinc-500 dark:text-zinc-400">
            {backup ? (
              <ArrowRight className="size-3.5 shrink-0" role="img" aria-label="backs up to" />
            ) : (
              <ArrowLeftRight className="size-3.5 shrink-0" role="img" aria-label="syncs with" />
            )}
            <span className="selectable truncate">{serverPathLabel(pair.remotePath)}</span>
          </p>
          {status.fraction !== undefined ? (
            <div className="pt-1.5">
              <ProgressBar fraction={status.fraction} />
            </div>
          ) : null}
        </div>
        <div className="flex shrink-0 gap-0.5">
          <Button
            variant="ghost"
            className="px-2"
            icon={ghostIcon(FolderOpen)}
            title="Open folder"
            aria-label="Open folder"
            onClick={() => void backend.openLocal(pair.id).catch(() => {})}
          />
          <Button
            variant="ghost"
            className="px-2"
            icon={ghostIcon(pair.paused ? Play : Pause)}
            title={pauseLabel}
            aria-label={pauseLabel}
            busy={busy === "pause"}
            onClick={() => void act("pause", () => backend.updatePair(pair.id, { paused: !pair.paused }))}
          />
          <Button
            variant="ghost"
            className="px-2"
            icon={ghostIcon(Trash)}
            title="Stop syncing this folder"
            aria-label="Stop syncing this folder"
            onClick={() => setConfirming(true)}
          />
        </div>
      </div>

      <div className="mt-3 flex items-center gap-2 border-t border-zinc-100 pt-3 text-sm dark:border-zinc-800">
        <label htmlFor={`mode-${pair.id}`} className="text-zinc-500 dark:text-zinc-400">
          Mode
        </label>
        <select
          id={`mode-${pair.id}`}
          value={pair.mode}
          disabled={busy === "mode"}
          onChange={(e) => void act("mode", () => backend.updatePair(pair.id, { mode: e.target.value as Mode }))}
          className="rounded-md border border-zinc-300 bg-white px-2 py-1 text-sm disabled:opacity-60 dark:border-zinc-700 dark:bg-zinc-950"
        >
          <option value="two-way">Two-way sync</option>
          <option value="backup">Back up only</option>
        </select>
        {busy === "mode" ? <Spinner className="size-4 text-zinc-400" /> : null}
      </div>

      {confirming ? (
        <div className="mt-3 rounded-lg bg-zinc-50 p-3 text-sm dark:bg-zinc-800/60">
          <p>
            Stop syncing <span className="font-medium">{name}</span>? The files stay where they are, both on this
            computer and in Zorv.
          </p>
          <div className="mt-3 flex gap-2">
            <Button
              variant="danger"
              busy={busy === "remove"}
              onClick={() => void act("remove", () => backend.removePair(pair.id))}
            >
              Stop syncing
            </Button>
            <Button variant="ghost" onClick={() => setConfirming(false)}>
              Cancel
            </Button>
          </div>
        </div>
      ) : null}

      {error ? (
        <div className="mt-3">
          <ErrorNote>{error}</ErrorNote>
        </div>
      ) : null}
    </Card>
  );
}
