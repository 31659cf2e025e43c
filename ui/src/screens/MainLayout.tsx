import { memo, useCallback, useEffect, useState, type ReactNode } from "react";
import { useNavigate, useProgress, useTransfer, type SetSnapshot } from "../bridge/hooks";
import type { AppSnapshot } from "../model/types";
import { ActivityScreen } from "./Activity";
import { ConflictsScreen } from "./Conflicts";
import { FoldersScreen } from "./Folders";
import { OverviewScreen } from "./Overview";
import { SettingsScreen } from "./Settings";
import { Sidebar } from "./Sidebar";

// What doesn't show the progress or the transfer is drawn again only when its
// own props change (the snapshot, the view): the layout itself is drawn on
// every progress and transfer value.
const SideBar = memo(Sidebar);
const Conflicts = memo(ConflictsScreen);
const Activity = memo(ActivityScreen);
const Settings = memo(SettingsScreen);

/**
 * The signed-in layout. The view and the add-folder flag live here, so they
 * start afresh on every sign-in; the view is stored as it comes, and one that
 * names no screen leaves the content area empty. The view is mirrored in the
 * address's fragment: the program keeps the address when it releases a hidden
 * window's page, and the page it makes again opens on the same view. Signing
 * out clears it.
 */
export function MainLayout({ snap, onSnap }: { snap: AppSnapshot; onSnap: SetSnapshot }) {
  const [view, setView] = useState<string>(() => decodeURIComponent(location.hash.slice(1)) || "overview");
  useEffect(() => {
    history.replaceState(null, "", "#" + encodeURIComponent(view));
  }, [view]);
  useEffect(() => () => history.replaceState(null, "", location.pathname), []);
  const [adding, setAdding] = useState(false);
  const transfer = useTransfer();
  const progress = useProgress(snap);
  useNavigate(setView);

  const hasPairs = snap.pairs.length > 0;
  const go = useCallback(
    (id: string) => {
      setView(id);
      if (id === "folders" && !hasPairs) setAdding(true);
    },
    [hasPairs],
  );

  let screen: ReactNode = null;
  switch (view) {
    case "overview":
      screen = <OverviewScreen snap={snap} transfer={transfer} progress={progress} onSnap={onSnap} go={go} />;
      break;
    case "folders":
      screen = <FoldersScreen snap={snap} onSnap={onSnap} adding={adding} setAdding={setAdding} progress={progress} />;
      break;
    case "conflicts":
      screen = <Conflicts snap={snap} />;
      break;
    case "activity":
      screen = <Activity snap={snap} />;
      break;
    case "settings":
      screen = <Settings snap={snap} onSnap={onSnap} />;
      break;
  }

  return (
    <div className="flex h-full">
      <SideBar view={view} onView={setView} snap={snap} />
      <main className="min-w-0 flex-1 overflow-x-hidden overflow-y-auto p-6" data-view={view}>
        <div className="mx-auto max-w-2xl">{screen}</div>
      </main>
    </div>
  );
}
