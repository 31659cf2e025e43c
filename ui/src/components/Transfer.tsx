// The work in flight on the Overview: a pass with its rates and time left,
// or a single transfer with its speed.

import { ArrowDown, ArrowUp, FolderPlus, RefreshCw, type LucideIcon } from "lucide-react";
import { useRef } from "react";
import { baseName, formatSize } from "../model/format";
import { progressHeadline } from "../model/pairStatus";
import { RateWindow, passDetail, passIcon, speedText, type PassIcon } from "../model/transfer";
import type { Progress, Transfer } from "../model/types";
import { Card } from "./blocks";
import { useClock } from "./clock";

const passIcons: Record<PassIcon, LucideIcon> = {
  "refresh-cw": RefreshCw,
  "folder-plus": FolderPlus,
  "arrow-up": ArrowUp,
  "arrow-down": ArrowDown,
};

/** A file this large gets its own line in the pass panel. */
export const largeFile = 8 * 1024 * 1024;

function Bar({ percent, duration }: { percent: number; duration: string }) {
  return (
    <div className="h-1.5 overflow-hidden rounded-full bg-zinc-100 dark:bg-zinc-800">
      <div
        className={`h-full rounded-full bg-accent-600 transition-[width] ${duration}`}
        style={{ width: `${Math.min(100, percent)}%` }}
      />
    </div>
  );
}

/**
 * A pass while its progress is shown. The rate window lives with the panel
 * and is sampled on its drawings only (events cause them), never on a timer.
 */
export function TransferPanel({
  progress,
  transfer,
  folder,
}: {
  progress: Progress;
  transfer: Transfer | null;
  folder?: string | null;
}) {
  const clock = useClock();
  const rates = useRef<RateWindow | null>(null);
  rates.current ??= new RateWindow();
  const estimate = rates.current.observe(progress, clock.wall());
  const Icon = passIcons[passIcon(progress)];
  const pairTransfer = transfer && transfer.pair === progress.pair ? transfer : null;

  return (
    <Card className="flex flex-col gap-2 p-4">
      <div className="flex items-center gap-2 text-sm">
        <Icon className="size-4 shrink-0 text-accent-600" aria-hidden="true" />
        <span className="min-w-0 flex-1 truncate font-medium">{progressHeadline(progress, folder)}</span>
        <span className="shrink-0 text-xs text-zinc-500 tabular-nums dark:text-zinc-400">
          {Math.trunc(estimate.fraction * 100)}%
        </span>
      </div>
      <Bar percent={estimate.fraction * 100} duration="duration-300" />
      <p className="text-xs text-zinc-500 tabular-nums dark:text-zinc-400">{passDetail(progress, estimate)}</p>
      {pairTransfer && pairTransfer.total >= largeFile ? (
        <div className="flex items-center gap-1.5 text-xs text-zinc-500 dark:text-zinc-400">
          {pairTransfer.upload ? (
            <ArrowUp className="size-3 shrink-0" aria-hidden="true" />
          ) : (
            <ArrowDown className="size-3 shrink-0" aria-hidden="true" />
          )}
          <span className="min-w-0 flex-1 truncate">{baseName(pairTransfer.rel)}</span>
          <span className="shrink-0 tabular-nums">
            {formatSize(pairTransfer.done)} of {formatSize(pairTransfer.total)}
          </span>
        </div>
      ) : null}
    </Card>
  );
}

/** One file going up or down, when no pass progress is shown. */
export function TransferCard({ transfer }: { transfer: Transfer }) {
  const Icon = transfer.upload ? ArrowUp : ArrowDown;
  const percent = transfer.total > 0 ? (transfer.done / transfer.total) * 100 : 0;
  return (
    <Card className="p-4">
      <div className="flex items-center gap-2 text-sm">
        <Icon className="size-4 shrink-0 text-accent-600" aria-hidden="true" />
        <span className="min-w-0 flex-1 truncate">
          {transfer.upload ? "Uploading" : "Downloading"} <span className="font-medium">{baseName(transfer.rel)}</span>
        </span>
        <span className="shrink-0 text-xs text-zinc-500 tabular-nums dark:text-zinc-400">
          {formatSize(transfer.done)} of {formatSize(transfer.total)}
          {transfer.speed > 0 ? ` · ${speedText(transfer.speed)}` : ""}
        </span>
      </div>
      <div className="mt-2">
        <Bar percent={percent} duration="duration-200" />
      </div>
    </Card>
  );
}
