import { describe, expect, it } from "vitest";
import { keepsContextMenu, suppressesKey } from "./pageRules";

const press = (key: string, mods = "") => ({
  key,
  ctrlKey: mods.includes("ctrl"),
  metaKey: mods.includes("meta"),
  altKey: mods.includes("alt"),
  shiftKey: mods.includes("shift"),
});

describe("page keys", () => {
  it.each([
    ["F5", "", true],
    ["BrowserBack", "", true],
    ["BrowserForward", "", true],
    ["r", "ctrl", true],
    ["R", "ctrl shift", true],
    ["r", "meta", true],
    ["p", "ctrl", true],
    ["s", "ctrl alt", true],
    ["u", "ctrl", true],
    ["f", "ctrl", true],
    ["g", "ctrl", true],
    ["j", "ctrl", true],
    ["ArrowLeft", "alt", true],
    ["ArrowRight", "alt", true],
    ["r", "", false],
    ["c", "ctrl", false],
    ["v", "ctrl", false],
    ["x", "ctrl", false],
    ["z", "ctrl", false],
    ["a", "ctrl", false],
    ["Tab", "", false],
    ["Enter", "", false],
    ["Escape", "", false],
    ["ArrowLeft", "", false],
    ["ArrowLeft", "ctrl", false],
    ["F12", "", false],
  ])("%s with [%s] suppressed: %s", (key, mods, suppressed) => {
    expect(suppressesKey(press(key, mods))).toBe(suppressed);
  });
});

describe("context menu", () => {
  document.body.innerHTML = `
    <input id="field"><textarea id="area"></textarea>
    <div contenteditable="true"><span id="editable">x</span></div>
    <div contenteditable="false"><span id="fixed">x</span></div>
    <p id="text">plain</p>`;
  const at = (id: string) => document.getElementById(id);

  it.each([
    ["field", "", true],
    ["area", "", true],
    ["editable", "", true],
    ["fixed", "", false],
    ["text", "", false],
    ["text", "plain", true],
  ])("on #%s with selection %j keeps the menu: %s", (id, selected, kept) => {
    expect(keepsContextMenu(at(id), selected)).toBe(kept);
  });
});
