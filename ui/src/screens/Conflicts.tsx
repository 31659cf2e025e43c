import { PageHeader } from "../components/blocks";
import type { ListProps } from "./props";

export function ConflictsScreen(_props: ListProps) {
  return <PageHeader title="Conflicts" />;
}
