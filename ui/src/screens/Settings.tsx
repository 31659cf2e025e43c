import { PageHeader } from "../components/blocks";
import type { SettingsProps } from "./props";

export function SettingsScreen(_props: SettingsProps) {
  return <PageHeader title="Settings" />;
}
