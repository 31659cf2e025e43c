import { TransferCard, TransferPanel } from "../components/Transfer";
import { PageHeader } from "../components/blocks";
import { useClock } from "../components/clock";
import { progressFolder, showsProgress } from "../model/pairStatus";
import type { OverviewProps } from "./props";

/** The Overview; for now only the work in flight: the pass panel while shown, else the current transfer. */
export function OverviewScreen({ snap, transfer, progress }: OverviewProps) {
  const now = useClock().wall();
  const shown = showsProgress(progress, now) ? progress : null;
  return (
    <>
      <PageHeader title="Overview" />
      {shown ? (
        <TransferPanel progress={shown} transfer={transfer} folder={progressFolder(snap, shown)} />
      ) : transfer ? (
        <TransferCard transfer={transfer} />
      ) : null}
    </>
  );
}
