// Page-wide keyboard and context-menu rules: the page is an app window, not a
// browser tab, so reloading, printing, saving, finding and history keys do
// nothing, and the web view's own context menu shows only where it helps
// (text fields and selected text). Every other key keeps its default.

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
}

const plainKeys = new Set(["f5", "browserback", "browserforward"]);
const commandKeys = new Set(["r", "p", "s", "u", "f", "g", "j"]);
const altKeys = new Set(["arrowleft", "arrowright"]);

/** Whether the key's default action is suppressed. Shift never matters. */
export function suppressesKey(e: KeyPress): boolean {
  const key = e.key.toLowerCase();
  if (plainKeys.has(key)) return true;
  if ((e.ctrlKey || e.metaKey) && commandKeys.has(key)) return true;
  return e.altKey && altKeys.has(key);
}

/** Whether a press on `target` keeps the context menu, given the selected text. */
export function keepsContextMenu(target: EventTarget | null, selectedText: string): boolean {
  if (selectedText !== "") return true;
  const el = target instanceof Element ? target : null;
  return el?.closest('input, textarea, [contenteditable="true"]') != null;
}
