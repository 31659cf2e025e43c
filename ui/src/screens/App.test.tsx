import { act, cleanup, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { snapshotRetryMs } from "../bridge/hooks";
import { pairView, snapshot, status } from "../test/build";
import { installFakeTransport, type FakeTransport } from "../test/fakeTransport";
import indexHtml from "../../index.html?raw";
import { App } from "./App";

let bridge: FakeTransport;

beforeEach(() => {
  bridge = installFakeTransport();
  document.documentElement.removeAttribute("data-accent");
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.zorv;
});

/** Lets pending promise callbacks run inside React's act. */
const settle = () => act(async () => {});

const user = (name: string) => snapshot({ username: name, serverUrl: `https://${name}.example.com` });

describe("start-up", () => {
  it("draws the loader the page's own markup shows before the script has run", () => {
    const { container } = render(<App />);
    const page = new DOMParser().parseFromString(indexHtml, "text/html");
    expect(page.getElementById("root")!.innerHTML).toBe(container.innerHTML);
  });

  it("shows the loader until the first snapshot", async () => {
    render(<App />);
    expect(screen.getByRole("img", { name: "Loading" })).toBeDefined();
    expect(document.documentElement.dataset.accent).toBe("blue");
    await act(async () => bridge.named("snapshot")[0]!.resolve(user("ann")));
    expect(screen.queryByRole("img", { name: "Loading" })).toBeNull();
    expect(screen.getByText("ann")).toBeDefined();
  });

  it.each([
    ["the reply after the event", ["event", "reply"], "reply"],
    ["the event after the reply", ["reply", "event"], "event"],
  ])("the last to arrive wins: %s", async (_name, order, winner) => {
    render(<App />);
    await settle();
    for (const source of order) {
      await act(async () => {
        if (source === "event") bridge.emit("snapshot", user("event"));
        else bridge.named("snapshot")[0]!.resolve(user("reply"));
      });
    }
    expect(screen.getByText(winner)).toBeDefined();
  });

  it("asks again every second while the snapshot call fails, until one arrives", async () => {
    vi.useFakeTimers();
    render(<App />);
    await settle();
    for (let attempt = 1; attempt <= 3; attempt++) {
      expect(bridge.named("snapshot")).toHaveLength(attempt);
      await act(async () => bridge.named("snapshot")[attempt - 1]!.reject("the program is busy"));
      await act(async () => vi.advanceTimersByTime(snapshotRetryMs - 1));
      expect(bridge.named("snapshot")).toHaveLength(attempt);
      await act(async () => vi.advanceTimersByTime(1));
    }
    expect(screen.getByRole("img", { name: "Loading" })).toBeDefined();
    // A reply that is no snapshot counts as a failure too.
    await act(async () => bridge.named("snapshot")[3]!.resolve(null));
    await act(async () => vi.advanceTimersByTime(snapshotRetryMs));
    await act(async () => bridge.named("snapshot")[4]!.resolve(user("ann")));
    await act(async () => vi.advanceTimersByTime(10 * snapshotRetryMs));
    expect(bridge.named("snapshot")).toHaveLength(5);
    expect(screen.getByText("ann")).toBeDefined();
  });

  it("stops asking once an event brought a snapshot", async () => {
    vi.useFakeTimers();
    render(<App />);
    await settle();
    await act(async () => bridge.named("snapshot")[0]!.reject("busy"));
    await act(async () => bridge.emit("snapshot", user("event")));
    await act(async () => vi.advanceTimersByTime(10 * snapshotRetryMs));
    expect(bridge.named("snapshot")).toHaveLength(1);
    expect(screen.getByText("event")).toBeDefined();
  });

  it("leaves one listener per event under strict mode, and none after unmounting", async () => {
    bridge.holdListens = true;
    const { unmount } = render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    await act(async () => bridge.emit("snapshot", user("early")));
    bridge.releaseListens();
    await settle();
    for (const c of bridge.named("snapshot")) await act(async () => c.resolve(user("ann")));
    bridge.releaseListens();
    await settle();
    expect(["snapshot", "navigate", "progress", "transfer"].map((e) => bridge.listeners(e))).toEqual([1, 1, 1, 1]);
    unmount();
    await settle();
    expect(["snapshot", "navigate", "progress", "transfer"].map((e) => bridge.listeners(e))).toEqual([0, 0, 0, 0]);
  });

  it("drops replies and events that arrive after unmounting", async () => {
    const { unmount } = render(<App />);
    await settle();
    unmount();
    await act(async () => bridge.named("snapshot")[0]!.resolve(user("late")));
    expect(document.body.textContent).toBe("");
  });
});

describe("the sign-in screen", () => {
  it.each([
    [
      "a signed-out status",
      status([], {
        state: "error",
        signedOut: true,
        detail: "You were signed out because your settings file couldn't be read (EOF). It was kept as /s/config.json.damaged-20261217-090000.",
      }),
      true,
    ],
    ["no status", null, false],
    ["a status that isn't a sign-out", status([], { state: "error", detail: "Can't start syncing" }), false],
  ])("tells why the computer is signed out: %s", async (_name, st, shown) => {
    render(<App />);
    await act(async () => bridge.named("snapshot")[0]!.resolve(snapshot({ signedIn: false, status: st })));
    const alert = screen.queryByRole("alert");
    if (shown) expect(alert?.textContent).toBe(st!.detail);
    else expect(alert).toBeNull();
  });
});

describe("accent and the signed-in state", () => {
  it.each([
    [snapshot({ accent: "green" }), "green"],
    [snapshot({ accent: null }), "blue"],
    [{ ...snapshot(), accent: "pink" }, "blue"],
    [snapshot({ signedIn: false, accent: "purple" }), "blue"],
  ])("%j colours the page %s", async (snap, accent) => {
    render(<App />);
    await act(async () => bridge.named("snapshot")[0]!.resolve(snap));
    expect(document.documentElement.dataset.accent).toBe(accent);
  });

  it("goes to sign-in and back to blue when a signed-out snapshot arrives", async () => {
    render(<App />);
    await act(async () => bridge.named("snapshot")[0]!.resolve(snapshot({ accent: "red" })));
    expect(screen.getByRole("navigation")).toBeDefined();
    await act(async () => bridge.emit("snapshot", snapshot({ signedIn: false, accent: "red" })));
    expect(screen.queryByRole("navigation")).toBeNull();
    expect(screen.getByRole("heading", { name: "Sign in to Zorv" })).toBeDefined();
    expect(document.documentElement.dataset.accent).toBe("blue");
  });

  it.each([
    ["no status", snapshot({ status: null }), null],
    ["two conflicts", snapshot({ status: status([pairView("a", { conflicts: 9 })], { conflicts: [
      { pair: "a", rel: "x", conflictId: "1" },
      { pair: "a", rel: "y", conflictId: "2" },
    ] }) }), "2"],
    ["a bare snapshot", { signedIn: true }, null],
  ])("the conflicts badge with %s", async (_name, snap, badge) => {
    render(<App />);
    await act(async () => bridge.named("snapshot")[0]!.resolve(snap));
    const button = screen.getByRole("button", { name: /^Conflicts/ });
    expect(button.textContent).toBe(`Conflicts${badge ?? ""}`);
  });

  it("marks Settings while an update is available", async () => {
    render(<App />);
    await act(async () => bridge.named("snapshot")[0]!.resolve(snapshot({ update: { state: "available", version: "0.12.0", notes: "" } })));
    expect(screen.getByRole("img", { name: "Update available" })).toBeDefined();
    await act(async () => bridge.emit("snapshot", snapshot({ update: { state: "downloading", version: "0.12.0", done: 1, total: 2 } })));
    expect(screen.queryByRole("img", { name: "Update available" })).toBeNull();
  });

  it.each([
    ["ann", "https://zorv.example.com", "A", "zorv.example.com"],
    ["", "http://10.0.0.2:8080", "", "10.0.0.2:8080"],
    ["émile", "zorv.example.com", "É", "zorv.example.com"],
  ])("the account %j at %s shows %j and %s", async (username, serverUrl, initial, shown) => {
    render(<App />);
    await act(async () => bridge.named("snapshot")[0]!.resolve(snapshot({ username, serverUrl })));
    const address = screen.getByTitle(serverUrl);
    expect(address.textContent).toBe(shown);
    expect(address.parentElement!.previousElementSibling!.textContent).toBe(initial);
  });
});
