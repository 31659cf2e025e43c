import { describe, expect, it } from "vitest";
import {
  baseName,
  formatAgo,
  formatCount,
  formatDuration,
  formatSize,
  pluralize,
  serverPathLabel,
  sortPairs,
} from "./format";

const now = Date.UTC(2024, 2, 6, 12, 0, 0);
const s = 1000;
const min = 60 * s;
const h = 60 * min;

describe("formatAgo", () => {
  it.each([
    [0, "just now"],
    [44 * s, "just now"],
    [44.4 * s, "just now"],
    [45 * s, "1 min ago"],
    [89 * s, "1 min ago"],
    [90 * s, "2 min ago"],
    [59 * min + 29 * s, "59 min ago"],
    [59 * min + 30 * s, "1 h ago"],
    [23 * h + 29 * min, "23 h ago"],
    [23 * h + 30 * min, "Mar 5"],
    [-5 * min, "just now"],
  ])("%d ms ago reads %s", (ago, text) => {
    expect(formatAgo(now - ago, now, "en-US")).toBe(text);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10_239, "10.0 KB"],
    [10_240, "10 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [2048 * 1024 ** 4, "2048 TB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [-1, ""],
    [Infinity, ""],
    [NaN, ""],
    [undefined, ""],
    [0, "less than a minute"],
    [60, "about 1 min"],
    [89, "about 1 min"],
    [90, "about 2 min"],
    [3569, "about 59 min"],
    [3570, "about 1 h"],
    [5400, "about 1 h 30 min"],
    [86_400, "about 24 h"],
  ])("%s s reads %j", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("counts", () => {
  it.each([
    [1, "conflict", undefined, "en-US", "1 conflict"],
    [0, "file", undefined, "en-US", "0 files"],
    [2, "file", undefined, "en-US", "2 files"],
    [3, "item", undefined, "en-US", "3 items"],
    [2, "child", "children", "en-US", "2 children"],
    [1234, "file", undefined, "de-DE", "1.234 files"],
  ])("pluralize(%d, %s, %s) in %s reads %s", (n, one, many, locale, text) => {
    expect(pluralize(n, one, many, locale)).toBe(text);
  });

  it("formatCount groups the US way whatever the locale", () => {
    expect(formatCount(1234)).toBe("1,234");
    expect(formatCount(1_234_567)).toBe("1,234,567");
  });
});

describe("paths", () => {
  it.each([
    ["/home/ann/Documents", "Documents"],
    ["/Photos/2024/", "2024"],
    ["//srv//x//", "x"],
    ["/", "/"],
    ["", ""],
    // Only "/" separates: "\" is part of a Linux name.
    ["/home/ann/a\\b", "a\\b"],
  ])("baseName(%j) is %j", (path, name) => {
    expect(baseName(path)).toBe(name);
  });

  it.each([
    ["/", "Computer"],
    ["/Documents/Work", "Computer › Documents › Work"],
    ["//a//b/", "Computer › a › b"],
  ])("serverPathLabel(%j) is %j", (path, label) => {
    expect(serverPathLabel(path)).toBe(label);
  });
});

describe("sortPairs", () => {
  const pair = (localPath: string, id = localPath) => ({ id, localPath });

  it("orders by folder name, numbers by value, case ignored", () => {
    const pairs = [pair("/x/Photos 10"), pair("/y/Archive"), pair("/z/photos 2")];
    expect(sortPairs(pairs, "en-US").map((p) => baseName(p.localPath))).toEqual(["Archive", "photos 2", "Photos 10"]);
    expect(pairs.map((p) => baseName(p.localPath))).toEqual(["Photos 10", "Archive", "photos 2"]);
  });

  it("keeps the snapshot's order among names that compare equal", () => {
    const pairs = [pair("/b/photos", "1"), pair("/a/Zeta", "2"), pair("/c/Photos", "3"), pair("/d/Été", "4"), pair("/e/ete", "5")];
    expect(sortPairs(pairs, "en-US").map((p) => p.id)).toEqual(["4", "5", "1", "3", "2"]);
  });
});
