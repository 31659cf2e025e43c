import { describe, expect, it } from "vitest";
import {
  chooseOffered,
  defaultLocalFolder,
  deriveLocal,
  emptyLink,
  localPlaceholder,
  localSuggestions,
  offeredFolders,
  pickerStart,
  serverHint,
  setLocal,
  setRemote,
  type Link,
} from "./addFolder";
import type { PairConfig, RemoteFolder } from "./types";

const folder = (name: string, computers: string[] = []): RemoteFolder => ({ name, path: `/${name}`, computers });
const pair = (localPath: string, remotePath: string): PairConfig => ({
  id: "0123456789abcdef",
  localPath,
  remotePath,
  mode: "two-way",
  firstSync: "merge",
  paused: false,
});

type Step = ["local", string] | ["remote", string] | ["offer", string] | ["derive", string];

function run(steps: Step[]): Link {
  let link = emptyLink;
  for (const [kind, value] of steps) {
    if (kind === "local") link = setLocal(link, value);
    else if (kind === "remote") link = setRemote(link, value);
    else if (kind === "offer") link = chooseOffered(link, folder(value));
    else link = deriveLocal(link, value);
  }
  return link;
}

describe("the linking rule", () => {
  it.each<[string, Step[], string, string]>([
    ["the server path follows each keystroke", [["local", "/data/W"], ["local", "/data/Work"]], "/data/Work", "/Work"],
    ["a backslash is part of a Linux name", [["local", "/data/a\\b"]], "/data/a\\b", "/a\\b"],
    ["an emptied field gives /", [["local", "/data/Work"], ["local", ""]], "", "/"],
    ["a trailing slash is no piece", [["local", "/data/Work/"]], "/data/Work/", "/Work"],
    ["a typed server path stops the following", [["remote", "/Backups"], ["local", "/data/Work"]], "/data/Work", "/Backups"],
    ["an offered folder derives the local path", [["offer", "Documents"], ["derive", "/home/bob/Documents"]], "/home/bob/Documents", "/Documents"],
    [
      "a later offer replaces the derived local path",
      [["offer", "Documents"], ["derive", "/home/bob/Documents"], ["offer", "Music"], ["derive", "/home/bob/Music"]],
      "/home/bob/Music",
      "/Music",
    ],
    ["an offer after typing changes only the server path", [["local", "/data/Work"], ["offer", "Music"], ["derive", "/home/bob/Music"]], "/data/Work", "/Music"],
    ["the picker's path leaves the local path", [["local", "/data/Work"], ["remote", "/Documents/Work"]], "/data/Work", "/Documents/Work"],
  ])("%s", (_name, steps, local, remote) => {
    const link = run(steps);
    expect([link.local, link.remote]).toEqual([local, remote]);
  });

  it("never resets a flag", () => {
    const link = run([["local", "/a"], ["remote", "/b"], ["local", ""], ["remote", ""]]);
    expect([link.localSetByUser, link.remoteSetByUser]).toEqual([true, true]);
    expect(run([["offer", "Music"], ["derive", "/home/bob/Music"]]).localSetByUser).toBe(false);
  });
});

describe("what the form offers", () => {
  it("offers the top-level folders this computer doesn't sync, case ignored", () => {
    const top = [folder("Documents", ["LAPTOP"]), folder("Photos"), folder("Music")];
    expect(offeredFolders(top, [pair("/home/bob/Photos", "/photos")]).map((f) => f.name)).toEqual(["Documents", "Music"]);
  });

  it("suggests the resolved folders not synced yet, with one trailing slash ignored", () => {
    const pairs = [pair("/home/bob/desktop", "/Desktop")];
    expect(localSuggestions(["/home/bob/Desktop/", "", "/home/bob/Pictures"], pairs)).toEqual(["/home/bob/Pictures"]);
  });

  it.each([
    ["/Documents", "Documents is already in Zorv: this computer's files are combined with it, and it stays in step on every computer that syncs it."],
    ["documents/", "documents is already in Zorv: this computer's files are combined with it, and it stays in step on every computer that syncs it."],
    ["/Documents/Archive", "Created if it doesn't exist. Every computer that syncs the same folder shares it."],
    ["/Elsewhere", "Created if it doesn't exist. Every computer that syncs the same folder shares it."],
  ])("the server hint for %j", (remote, hint) => {
    expect(serverHint(remote, [folder("Documents"), folder("Documents/Archive")])).toBe(hint);
  });

  it.each([
    ["/Documents/Work", ["Documents"]],
    ["/Documents", []],
    ["", []],
    ["//a//b//c/", ["a", "b"]],
  ])("the picker for %j opens at %j", (remote, segments) => {
    expect(pickerStart(remote)).toEqual(segments);
  });

  it.each([
    ["/home/bob/Documents", "/home/bob", "/home/bob/Documents"],
    ["", "/home/bob", "/home/bob/Documents"],
    ["", "", "/home/you/Documents"],
  ])("the placeholder of documents %j and home %j is %j", (documents, home, placeholder) => {
    expect(localPlaceholder(documents, home)).toBe(placeholder);
  });
});

describe("defaultLocalFolder", () => {
  const known: Record<string, string> = {
    desktop: "/home/bob/Desktop",
    documents: "/home/bob/Documents",
    downloads: "",
    pictures: "/home/bob/Pictures",
    music: "/home/bob/Music",
    videos: "",
    home: "/home/bob",
  };
  const join = async (parts: string[]) => parts.join("/");

  it.each([
    ["documents", "/home/bob/Documents"],
    ["MUSIC", "/home/bob/Music"],
    ["Projects", "/home/bob/Projects"],
    ["Videos", "/home/bob/Videos"],
  ])("%s goes to %s", async (name, path) => {
    expect(await defaultLocalFolder(name, async (k) => known[k]!, join)).toBe(path);
  });

  it("gives no answer without a home folder", async () => {
    expect(await defaultLocalFolder("Projects", async (k) => (k === "home" ? "" : known[k]!), join)).toBeNull();
  });
});
