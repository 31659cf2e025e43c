import { CircleCheck, ExternalLink, FileExclamationPoint, FolderSearch } from "lucide-react";
import { memo } from "react";
import { backend } from "../bridge/backend";
import { Button } from "../components/Button";
import { Card, EmptyState, PageHeader } from "../components/blocks";
import { baseName } from "../model/format";
import { conflictLine } from "../model/location";
import type { ListProps } from "./props";

// Made once: an element that is the same object on every drawing is skipped
// by React, which matters in a list of up to 200 rows.
const fileIcon = <FileExclamationPoint className="size-5 shrink-0 text-amber-500" aria-hidden="true" />;
const showIcon = <FolderSearch className="size-4" aria-hidden="true" />;

/** One conflict; drawn again only when what it shows changes. */
const ConflictRow = memo(function ConflictRow({ pair, rel, line }: { pair: string; rel: string; line: string }) {
  return (
    <div className="flex items-center gap-3 px-4 py-3">
      {fileIcon}
      <div className="min-w-0 flex-1">
        <p className="selectable truncate font-medium">{baseName(rel)}</p>
        <p className="selectable truncate text-xs text-zinc-500 dark:text-zinc-400">{line}</p>
      </div>
      <Button variant="ghost" icon={showIcon} onClick={() => void backend.openLocal(pair, rel).catch(() => {})}>
        Show in folder
      </Button>
    </div>
  );
});

/** Files changed on both sides. They are resolved in Zorv's web interface; nothing here waits for a reply. */
export function ConflictsScreen({ snap }: ListProps) {
  const conflicts = snap.status?.conflicts ?? [];
  return (
    <>
      <PageHeader
        title="Conflicts"
        subtitle="Files changed here and on another device since they last synced."
        actions={
          conflicts.length > 0 ? (
            <Button
              variant="primary"
              icon={<ExternalLink className="size-4" aria-hidden="true" />}
              onClick={() => void backend.openWeb("/conflicts").catch(() => {})}
            >
              Resolve in Zorv
            </Button>
          ) : null
        }
      />
      {conflicts.length === 0 ? (
        <Card>
          <EmptyState icon={<CircleCheck className="size-10" aria-hidden="true" />} title="No conflicts">
            If a file is changed in two places before it syncs, it shows up here.
          </EmptyState>
        </Card>
      ) : (
        <>
          <p className="mb-3 text-sm text-zinc-600 dark:text-zinc-400">
            Nothing is overwritten. Each file stays as it is on this computer and in Zorv, and stops syncing until you
            choose a version in Zorv: keep this computer's, keep Zorv's, or keep both.
          </p>
          <Card className="divide-y divide-zinc-100 dark:divide-zinc-800">
            {conflicts.map((c) => (
              <ConflictRow key={`${c.pair}/${c.rel}`} pair={c.pair} rel={c.rel} line={conflictLine(snap.pairs, c.pair, c.rel)} />
            ))}
          </Card>
        </>
      )}
    </>
  );
}
