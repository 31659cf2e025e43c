import { PageHeader } from "../components/blocks";
import type { FoldersProps } from "./props";

export function FoldersScreen(_props: FoldersProps) {
  return <PageHeader title="Folders" />;
}
