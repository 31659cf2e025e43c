// The page's formatters: every screen writes paths, sizes, times, durations
// and counts through these, so they read the same everywhere. `locale`
// arguments exist for tests; the page leaves them out and gets the web view's
// own locale.

/**
 * The last component of a path. Only "/" separates: on Linux "\" is an
 * ordinary character of a name. Runs of "/" count as one; a path with no
 * component ("/", "") is given back unchanged.
 */
export function baseName(path: string): string {
  const pieces = path.split("/").filter((p) => p !== "");
  return pieces.length > 0 ? pieces[pieces.length - 1]! : path;
}

/** A server path as the user reads it: "Computer › Documents › Work". */
export function serverPathLabel(path: string): string {
  return ["Computer", ...path.split("/").filter((p) => p !== "")].join(" \u203a ");
}

const sizeUnits = ["KB", "MB", "GB", "TB"] as const;

/** A byte count in B below 1024, else in KB…TB by steps of 1024. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < sizeUnits.length - 1) {
    value /= 1024;
    unit++;
  }
  const text = value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${text} ${sizeUnits[unit]}`;
}

const dateFormats = new Map<string, Intl.DateTimeFormat>();

function shortDate(time: number, locale: string | undefined): string {
  const key = locale ?? "";
  let f = dateFormats.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" });
    dateFormats.set(key, f);
  }
  return f.format(new Date(time));
}

/** "just now", "{n} min ago", "{n} h ago", or the short date ("Mar 5") from 23.5 h on. */
export function formatAgo(time: number, now: number = Date.now(), locale?: string): string {
  const seconds = Math.max(0, Math.round((now - time) / 1000));
  if (seconds < 45) return "just now";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} h ago`;
  return shortDate(time, locale);
}

const usCount = new Intl.NumberFormat("en-US");

/** A number grouped the US English way whatever the locale: "1,234,567". */
export function formatCount(n: number): string {
  return usCount.format(n);
}

/** A rough duration of a number of seconds; the empty text for a negative or non-finite one. */
export function formatDuration(seconds: number | undefined | null): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "";
  if (seconds < 60) return "less than a minute";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `about ${hours} h` : `about ${hours} h ${rest} min`;
}

/** The count in the locale's own grouping, a space, and the fitting word. */
export function pluralize(count: number, singular: string, plural: string = `${singular}s`, locale?: string): string {
  const word = count === 1 ? singular : plural;
  return `${new Intl.NumberFormat(locale).format(count)} ${word}`;
}

/**
 * Pairs in display order: by folder name, numbers inside names by value,
 * case and accents ignored; equal names keep their order (the sort is stable).
 */
export function sortPairs<T extends { localPath: string }>(pairs: readonly T[], locale?: string): T[] {
  const collator = new Intl.Collator(locale, { numeric: true, sensitivity: "base" });
  return [...pairs].sort((a, b) => collator.compare(baseName(a.localPath), baseName(b.localPath)));
}
