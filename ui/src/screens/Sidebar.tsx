import { FolderSync, LayoutDashboard, RotateCcwClock, Settings, TriangleExclamationPoint, type LucideIcon } from "lucide-react";
import { focusHalo } from "../components/Button";
import { LogoTile } from "../components/LogoTile";
import type { AppSnapshot } from "../model/types";
import type { ViewId } from "./props";

export const views: readonly { id: ViewId; label: string; Icon: LucideIcon }[] = [
  { id: "overview", label: "Overview", Icon: LayoutDashboard },
  { id: "folders", label: "Folders", Icon: FolderSync },
  { id: "conflicts", label: "Conflicts", Icon: TriangleExclamationPoint },
  { id: "activity", label: "Activity", Icon: RotateCcwClock },
  { id: "settings", label: "Settings", Icon: Settings },
];

function Marker({ id, snap }: { id: ViewId; snap: AppSnapshot }) {
  if (id === "conflicts") {
    const count = snap.status?.conflicts.length ?? 0;
    return count > 0 ? (
      <span className="rounded-full bg-amber-500 px-1.5 text-xs leading-5 font-semibold text-white tabular-nums">
        {count}
      </span>
    ) : null;
  }
  if (id === "settings" && snap.update.state === "available") {
    return <span role="img" aria-label="Update available" className="size-2 rounded-full bg-accent-500" />;
  }
  return null;
}

function Account({ snap }: { snap: AppSnapshot }) {
  const initial = ([...snap.username][0] ?? "").toUpperCase();
  return (
    <div className="flex items-center gap-2.5 p-3">
      {snap.avatar ? (
        <img src={snap.avatar} alt="" className="size-8 shrink-0 rounded-full object-cover" />
      ) : (
        <span
          aria-hidden="true"
          className="flex size-8 shrink-0 items-center justify-center rounded-full bg-accent-500 text-sm font-medium text-white"
        >
          {initial}
        </span>
      )}
      <div className="min-w-0">
        <p className="truncate font-medium">{snap.username}</p>
        <p className="selectable truncate text-xs text-zinc-500 dark:text-zinc-400" title={snap.serverUrl}>
          {snap.serverUrl.replace(/^https?:\/\//, "")}
        </p>
      </div>
    </div>
  );
}

/** The side bar: logo, the five views (the current one marked for assistive technology), the account. */
export function Sidebar({ view, onView, snap }: { view: string; onView: (id: ViewId) => void; snap: AppSnapshot }) {
  return (
    <aside className="flex w-48 shrink-0 flex-col border-r border-zinc-200 bg-white dark:border-zinc-800 dark:bg-zinc-900">
      <div className="flex items-center gap-2 px-4 py-4">
        <LogoTile size={28} />
        <span className="font-semibold">Zorv Sync</span>
      </div>
      <nav className="flex flex-1 flex-col gap-0.5 px-2" aria-label="Views">
        {views.map(({ id, label, Icon }) => {
          const current = id === view;
          return (
            <button
              key={id}
              type="button"
              aria-current={current ? "page" : undefined}
              onClick={() => onView(id)}
              className={`flex items-center gap-2.5 rounded-lg px-2.5 py-1.5 text-left text-sm transition-colors ${focusHalo} ${
                current
                  ? "bg-accent-50 font-medium text-accent-700 dark:bg-accent-500/15 dark:text-accent-100"
                  : "text-zinc-700 hover:bg-zinc-100 dark:text-zinc-300 dark:hover:bg-zinc-800"
              }`}
            >
              <Icon className="size-4 shrink-0" aria-hidden="true" />
              <span className="flex-1">{label}</span>
              <Marker id={id} snap={snap} />
            </button>
          );
        })}
      </nav>
      <Account snap={snap} />
    </aside>
  );
}
