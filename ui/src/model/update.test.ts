import { describe, expect, it } from "vitest";
import { downloadPercent, rowLine, splitReleaseNotes } from "./update";
import type { UpdateState } from "./types";

describe("downloadPercent", () => {
  it.each([
    [1, 3, 33],
    [1, 8, 13],
    [1, 200, 1],
    [1, 201, 0],
    [9, 5, 100],
    [5, 0, null],
    [5, null, null],
  ])("%d of %s gives %s", (done, total, pct) => {
    expect(downloadPercent({ state: "downloading", version: "0.12.0", done, total })).toBe(pct);
  });
});

describe("splitReleaseNotes", () => {
  it.each([
    ["What's new:\nhttps://zorv.example.com/notes", "https://zorv.example.com/notes", ""],
    ["What's new:  \nFaster uploads.\nSee https://x.example/n).", "https://x.example/n).", "Faster uploads.\nSee"],
    ["What's new: faster\nand more", null, "What's new: faster\nand more"],
    ["Faster uploads.\n\nFixes a crash.", null, "Faster uploads.\n\nFixes a crash."],
    ["Read HTTPS://X.EXAMPLE first", null, "Read HTTPS://X.EXAMPLE first"],
    ["a http://one.example b https://two.example", "http://one.example", "a  b https://two.example"],
    ["  \n", null, ""],
  ])("%j gives the link %j and the text %j", (notes, link, text) => {
    expect(splitReleaseNotes(notes)).toEqual({ link, text });
  });
});

describe("the row's line", () => {
  const now = Date.UTC(2024, 2, 6, 12, 0, 0);
  it.each<[UpdateState, string]>([
    [{ state: "idle" }, "Updates come from your Zorv server."],
    [{ state: "checking" }, "Checking for updates…"],
    [{ state: "upToDate", checkedAt: now - 5 * 60_000 }, "Up to date · checked 5 min ago"],
    [{ state: "available", version: "0.12.0", notes: "" }, "Version 0.12.0 is available"],
    [{ state: "downloading", version: "0.12.0", done: 1, total: 3 }, "Downloading 0.12.0 · 33%"],
    [{ state: "downloading", version: "0.12.0", done: 1, total: null }, "Downloading 0.12.0…"],
    [{ state: "installing", version: "0.12.0" }, "Installing 0.12.0…"],
    [{ state: "failed", message: "sign in to check for updates", during: "check" }, "Couldn't check for updates: sign in to check for updates"],
    [{ state: "failed", message: "offline" }, "Couldn't check for updates: offline"],
    [
      { state: "failed", message: "downloading the update: timed out", during: "install" },
      "Update failed: downloading the update: timed out",
    ],
  ])("%j reads %j", (u, line) => {
    expect(rowLine(u, now)).toBe(line);
  });
});
