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
import { memo, useEffect, useState } from "react";
import { Card, EmptyState, PageHeader } from "../components/blocks";
import { useClock } from "../components/clock";
import { baseName, formatAgo } from "../model/format";
import { activityLine } from "../model/location";
import type { Activity, ActivityKind } from "../model/types";
import type { ListProps } from "./props";

// Each icon is made once: an element that is the same object on every
// drawing is skipped by React.
const icon = (Icon: LucideIcon, colour: string) => <Icon className={`size-4 shrink-0 ${colour}`} aria-hidden="true" />;
const kindIcons: Record<ActivityKind, ReturnType<typeof icon>> = {
  up: icon(ArrowUp, "text-accent-600"),
  down: icon(ArrowDown, "text-accent-600"),
  move: icon(MoveRight, "text-zinc-500"),
  delete: icon(Trash, "text-zinc-500"),
  trash: icon(Trash, "text-zinc-500"),
  conflict: icon(TriangleExclamationPoint, "text-amber-500"),
  error: icon(CircleX, "text-red-500"),
  info: icon(Info, "text-zinc-500"),
};

/** One activity item; drawn again only when what it shows changes. */
const ActivityRow = memo(function ActivityRow({
  kind,
  rel,
  first,
  second,
  ago,
}: {
  kind: ActivityKind;
  rel: string;
  first: string;
  second: string;
  ago: string;
}) {
  return (
    <div className="flex items-center gap-3 px-4 py-2.5">
      {kindIcons[kind] ?? kindIcons.info}
      <div className="min-w-0 flex-1">
        <p className="selectable truncate text-sm" title={rel !== "" ? rel : undefined}>
          {first}
        </p>
        {second ? <p className="selectable truncate text-xs text-zinc-500 dark:text-zinc-400">{second}</p> : null}
      </div>
      <span className="shrink-0 text-xs text-zinc-500 tabular-nums dark:text-zinc-400">{ago}</span>
    </div>
  );
});

/**
 * A key per entry that stays with it while newer entries come in at the top
 * and old ones fall off the bottom: what the entry says, and for exact
 * repeats their count from the oldest. A row is thus never handed another
 * entry's text to draw in place.
 */
export function activityKeys(items: readonly Activity[]): string[] {
  const seen = new Map<string, number>();
  const keys = new Array<string>(items.length);
  for (let i = items.length - 1; i >= 0; i--) {
    const { at, pair, rel, kind, text } = items[i]!;
    const said = JSON.stringify([at, pair, rel, kind, text]);
    const repeat = seen.get(said) ?? 0;
    seen.set(said, repeat + 1);
    keys[i] = `${said}#${repeat}`;
  }
  return keys;
}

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
  const keys = activityKeys(items);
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
          {items.map((item, i) => (
            <ActivityRow
              key={keys[i]}
              kind={item.kind}
              rel={item.rel}
              first={item.rel !== "" ? baseName(item.rel) : item.text}
              second={activityLine(snap.pairs, item)}
              ago={formatAgo(item.at, now)}
            />
          ))}
        </Card>
      )}
    </>
  );
}
