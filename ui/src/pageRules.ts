import { keepsContextMenu, suppressesKey } from "./model/pageRules";

/**
 * Installs both rules on `win` for the life of the page. Only the default
 * action is prevented: the events still reach every handler (the modal's
 * Escape, the screens' own keys).
 */
export function installPageRules(win: Window): void {
  win.addEventListener("keydown", (e) => {
    if (suppressesKey(e)) e.preventDefault();
  });
  win.addEventListener("contextmenu", (e) => {
    if (!keepsContextMenu(e.target, win.getSelection()?.toString() ?? "")) e.preventDefault();
  });
}
