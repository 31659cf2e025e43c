// The Overview's callouts: one box with an icon, a title, a body and
// optional actions, and the three forms of a pair's hold.

import { TriangleExclamationPoint, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { backend } from "../bridge/backend";
import { Button } from "../components/Button";
import { baseName, pluralize, serverPathLabel } from "../model/format";
import type { PairView } from "../model/types";

const tones = {
  amber: "border-amber-200 bg-amber-50 dark:border-amber-500/30 dark:bg-amber-500/10 [&_.alert-icon]:text-amber-600",
  red: "border-red-200 bg-red-50 dark:border-red-500/30 dark:bg-red-500/10 [&_.alert-icon]:text-red-600",
} as const;

export function Alert({
  tone,
  icon: Icon,
  title,
  children,
  actions,
}: {
  tone: keyof typeof tones;
  icon: LucideIcon;
  title: string;
  children?: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <div className={`flex gap-3 rounded-xl border p-4 ${tones[tone]}`} role="group" aria-label={title}>
      <Icon className="alert-icon size-5 shrink-0" aria-hidden="true" />
      <div className="min-w-0 flex-1">
        <p className="font-semibold">{title}</p>
        <div className="mt-0.5 text-sm text-zinc-700 dark:text-zinc-300">{children}</div>
        {actions ? <div className="mt-3 flex flex-wrap gap-2">{actions}</div> : null}
      </div>
    </div>
  );
}

/** Runs one Overview action under a busy key (see `OverviewScreen`). */
export type RunAction = (key: string, call: () => Promise<unknown>) => void;

/** Why a pair waits, and the answers the user can give. */
export function HoldAlert({ pair, run, busy }: { pair: PairView; run: RunAction; busy: string }) {
  const name = baseName(pair.localPath);
  const hold = pair.hold;
  if (!hold) return null;

  if (hold.kind === "deletes") {
    // Files deleted here wait to be deleted in Zorv; files gone from Zorv's view wait to
    // be deleted here. Either way "restore" keeps them and "delete" lets them go.
    const text = hold.here
      ? {
          title: `${pluralize(hold.count, "file")} of ${name} deleted in Zorv`,
          restore: "Upload them again",
          remove: "Delete them here too",
          body: "Your files here are untouched; deleting them here moves them to the Trash.",
        }
      : {
          title: `${pluralize(hold.count, "file")} deleted from ${name}`,
          restore: "Restore them here",
          remove: "Delete them in Zorv too",
          body: "Deleting them in Zorv moves them to its recycle bin.",
        };
    return (
      <Alert
        tone="amber"
        icon={TriangleExclamationPoint}
        title={text.title}
        actions={
          <>
            <Button
              busy={busy === `restore:${pair.id}`}
              onClick={() => run(`restore:${pair.id}`, () => backend.resolveDeletes(pair.id, "restore"))}
            >
              {text.restore}
            </Button>
            <Button
              variant="danger"
              busy={busy === `delete:${pair.id}`}
              onClick={() => run(`delete:${pair.id}`, () => backend.resolveDeletes(pair.id, "delete"))}
            >
              {text.remove}
            </Button>
          </>
        }
      >
        That's a lot at once, so syncing this folder is paused in case it was a mistake. {text.body}
      </Alert>
    );
  }
  if (hold.kind === "localMissing") {
    return (
      <Alert tone="amber" icon={TriangleExclamationPoint} title={`${name} is missing`}>
        <span className="selectable">{pair.localPath}</span> can't be found. If it's on a drive that's unplugged, plug it
        back in and syncing resumes by itself. Nothing is deleted in Zorv meanwhile.
      </Alert>
    );
  }
  return (
    <Alert
      tone="amber"
      icon={TriangleExclamationPoint}
      title={`${name}'s folder was removed from Zorv`}
      actions={
        <Button
          variant="primary"
          busy={busy === `reconnect:${pair.id}`}
          onClick={() => run(`reconnect:${pair.id}`, () => backend.reconnectPair(pair.id))}
        >
          Upload this folder again
        </Button>
      }
    >
      {serverPathLabel(pair.remotePath)} no longer exists on the server, so this folder is paused. Your files here are
      untouched. Upload them again, or remove the folder on the Folders page.
    </Alert>
  );
}
