import { PageHeader } from "../components/blocks";
import type { ListProps } from "./props";

export function ActivityScreen(_props: ListProps) {
  return <PageHeader title="Activity" />;
}
