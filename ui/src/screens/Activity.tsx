import {
  ArrowDown,
  ArrowUp,
  CircleX,
  Info,
  MoveRight,
  RotateCcwClock,
  Trash,
  TriangleExclamationPoint,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useState } from "react";
import { Card, EmptyState, PageHeader } from "../components/blocks";
import { useClock } from "../components/clock";
import { baseName, formatAgo } from "../model/format";
import { activityLine } from "../model/location";
import type { ActivityKind } from "../model/types";
import type { ListProps } from "./props";

const kindIcons: Record<ActivityKind, [LucideIcon, string]> = {
  up: [ArrowUp, "text-accent-600"],
  down: [ArrowDown, "text-accent-600"],
  move: [MoveRight, "text-zinc-500"],
  delete: [Trash, "text-zinc-500"],
  trash: [Trash, "text-zinc-500"],
  conflict: [TriangleExclamationPoint, "text-amber-500"],
  error: [CircleX, "text-red-500"],
  info: [Info, "text-zinc-500"],
};

/** How often the shown relative times move on without a new snapshot. */
export const activityTickMs = 30_000;

/** What the engine did recently, newest first, as the snapshot lists it. */
export function ActivityScreen({ snap }: ListProps) {
  const now = useClock().wall();
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick((t) => t + 1), activityTickMs);
    return () => clearInterval(timer);
  }, []);

  const items = snap.status?.activity ?? [];
  return (
    <>
      <PageHeader title="Activity" subtitle="What Zorv Sync did recently." />
      {items.length === 0 ? (
        <Card>
          <EmptyState icon={<RotateCcwClock className="size-10" aria-hidden="true" />} title="Nothing yet">
            Uploads, downloads, moves and deletes show up here.
          </EmptyState>
        </Card>
      ) : (
        <Card className="divide-y divide-zinc-100 dark:divide-zinc-800">
          {items.map((item, i) => {
            const [Icon, colour] = kindIcons[item.kind] ?? kindIcons.info;
            const second = activityLine(snap.pairs, item);
            return (
              // Two items may share a time: the position tells them apart.
              <div key={`${item.at}/${i}`} className="flex items-center gap-3 px-4 py-2.5">
                <Icon className={`size-4 shrink-0 ${colour}`} aria-hidden="true" />
                <div className="min-w-0 flex-1">
                  <p className="selectable truncate text-sm" title={item.rel !== "" ? item.rel : undefined}>
                    {item.rel !== "" ? baseName(item.rel) : item.text}
                  </p>
                  {second ? <p className="selectable truncate text-xs text-zinc-500 dark:text-zinc-400">{second}</p> : null}
                </div>
                <span className="shrink-0 text-xs text-zinc-500 tabular-nums dark:text-zinc-400">{formatAgo(item.at, now)}</span>
              </div>
            );
          })}
        </Card>
      )}
    </>
  );
}
