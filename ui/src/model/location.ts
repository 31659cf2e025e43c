// Where an item of a pair lies, as the Conflicts and Activity lists name it.

import { baseName } from "./format";
import type { PairConfig } from "./types";

/** The pair's folder name (empty for an unknown pair) and the rel's parent folders. */
export function itemLocation(pairs: readonly PairConfig[], pair: string, rel: string): { name: string; parents: string[] } {
  const config = pairs.find((p) => p.id === pair);
  return { name: config ? baseName(config.localPath) : "", parents: rel.split("/").slice(0, -1) };
}

/** A conflict's second line: the pair's name, then " › " and each parent folder. */
export function conflictLine(pairs: readonly PairConfig[], pair: string, rel: string): string {
  const { name, parents } = itemLocation(pairs, pair, rel);
  return rel.includes("/") ? [name, ...parents].join(" › ") : name;
}

/** An activity's second line: its text (when the first line is the name) and the location, joined by " · ". */
export function activityLine(pairs: readonly PairConfig[], item: { pair: string; rel: string; text: string }): string {
  const { name, parents } = itemLocation(pairs, item.pair, item.rel);
  const location = [name, ...parents].filter((p) => p !== "").join(" › ");
  return [item.rel !== "" ? item.text : "", location].filter((p) => p !== "").join(" · ");
}
