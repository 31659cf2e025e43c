// What the shell hands each screen.

import type { SetSnapshot } from "../bridge/hooks";
import type { AppSnapshot, Progress, Transfer } from "../model/types";

export type ViewId = "overview" | "folders" | "conflicts" | "activity" | "settings";

export interface OverviewProps {
  snap: AppSnapshot;
  transfer: Transfer | null;
  progress: Progress | null;
  onSnap: SetSnapshot;
  go: (view: string) => void;
}

export interface FoldersProps {
  snap: AppSnapshot;
  onSnap: SetSnapshot;
  adding: boolean;
  setAdding: (adding: boolean) => void;
  progress: Progress | null;
}

export interface ListProps {
  snap: AppSnapshot;
}

export interface SettingsProps {
  snap: AppSnapshot;
  onSnap: SetSnapshot;
}

export interface SignInProps {
  snap: AppSnapshot;
  onDone: SetSnapshot;
}
