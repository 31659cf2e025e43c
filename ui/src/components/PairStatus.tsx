import { chipText, chipTitle, toneDots, type PairStatus } from "../model/pairStatus";

/** A pair's status on one line: the tone's dot, the text, the percentage and (optionally) the detail. */
export function StatusChip({
  status,
  withDetail = false,
  className = "",
}: {
  status: PairStatus;
  withDetail?: boolean;
  className?: string;
}) {
  const tone = toneDots[status.tone];
  return (
    <div className={`flex min-w-0 items-center gap-1.5 text-xs ${tone.text} ${className}`} title={chipTitle(status, withDetail)}>
      <span className={`size-2 shrink-0 rounded-full ${tone.dot}`} />
      <span className="truncate tabular-nums">{chipText(status, withDetail)}</span>
    </div>
  );
}

/** A thin bar whose fill is never wider than the track. */
export function ProgressBar({ fraction }: { fraction: number }) {
  return (
    <div className="h-1 overflow-hidden rounded-full bg-zinc-100 dark:bg-zinc-800">
      <div
        className="h-full rounded-full bg-accent-600 transition-[width] duration-300"
        style={{ width: `${Math.min(100, fraction * 100)}%` }}
      />
    </div>
  );
}
