import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Folder } from "lucide-react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Clock } from "../model/clock";
import type { Transfer } from "../model/types";
import { progress } from "../test/build";
import { Button } from "./Button";
import { ErrorNote, Modal, Switch } from "./blocks";
import { ClockContext } from "./clock";
import { LogoTile } from "./LogoTile";
import { ProgressBar, StatusChip } from "./PairStatus";
import { TransferCard, TransferPanel } from "./Transfer";

afterEach(cleanup);

describe("Button", () => {
  it("when busy is disabled, shows the spinner in place of its icon and keeps its label", () => {
    render(
      <Button variant="primary" busy icon={<Folder data-testid="icon" />}>
        Save
      </Button>,
    );
    const b = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(b.disabled).toBe(true);
    expect(b.type).toBe("button");
    expect(screen.queryByTestId("icon")).toBeNull();
    expect(b.querySelector("svg.animate-spin")).not.toBeNull();
    expect(b.className).toContain("disabled:bg-accent-600/50");
  });

  it("passes its type and attributes through", () => {
    const onClick = vi.fn();
    render(
      <Button type="submit" aria-label="Sign in" title="Sign in" onClick={onClick} icon={<Folder data-testid="icon" />} />,
    );
    const b = screen.getByRole("button", { name: "Sign in" }) as HTMLButtonElement;
    b.click();
    expect([b.type, onClick.mock.calls.length, screen.queryByTestId("icon") !== null]).toEqual(["submit", 1, true]);
  });
});

describe("ErrorNote", () => {
  it.each([[""], [null], [undefined]])("renders nothing for %j", (text) => {
    const { container } = render(<ErrorNote>{text}</ErrorNote>);
    expect(container.innerHTML).toBe("");
  });

  it("shows the text as a selectable alert", () => {
    render(<ErrorNote>not signed in</ErrorNote>);
    const note = screen.getByRole("alert");
    expect([note.textContent, note.classList.contains("selectable")]).toEqual(["not signed in", true]);
  });
});

describe("Switch", () => {
  it("asks for the opposite value and doesn't change by itself", () => {
    const onChange = vi.fn();
    render(<Switch checked={false} onChange={onChange} label="Start at sign-in" />);
    const s = screen.getByRole("switch", { name: "Start at sign-in" });
    s.click();
    expect([onChange.mock.calls, s.getAttribute("aria-checked")]).toEqual([[[true]], "false"]);
  });
});

describe("Modal", () => {
  function open() {
    const onClose = vi.fn();
    render(
      <Modal title="Choose a folder" onClose={onClose}>
        <input aria-label="Name" />
      </Modal>,
    );
    return onClose;
  }

  it("closes on Escape even from a text field", () => {
    const onClose = open();
    const field = screen.getByRole("textbox", { name: "Name" });
    field.focus();
    fireEvent.keyDown(field, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog", { name: "Choose a folder" }).getAttribute("aria-modal")).toBe("true");
  });

  it("closes on a press on the overlay or the Close button, not on a drag out of the dialog", () => {
    const onClose = open();
    const dialog = screen.getByRole("dialog");
    const overlay = dialog.parentElement!;
    fireEvent.mouseDown(dialog);
    fireEvent.mouseUp(overlay);
    fireEvent.click(overlay);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(overlay);
    screen.getByRole("button", { name: "Close" }).click();
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("LogoTile", () => {
  it("sizes the logo at 0.76 and survives spinning changes before the element is defined", () => {
    const { container, rerender } = render(<LogoTile size={64} spinning />);
    rerender(<LogoTile size={64} spinning={false} />);
    const tile = container.firstElementChild as HTMLElement;
    expect([tile.getAttribute("aria-hidden"), tile.style.width, tile.style.borderRadius]).toEqual([
      "true",
      "64px",
      `${0.224 * 64}px`,
    ]);
    expect(tile.querySelector("zorv-logo")!.getAttribute("size")).toBe("49");
  });

  it("starts and stops a defined logo with spinning", () => {
    const start = vi.fn();
    const stop = vi.fn();
    class Probe extends HTMLElement {
      startLoading = start;
      stopLoading = stop;
    }
    customElements.define("zorv-logo", Probe);
    const { rerender } = render(<LogoTile size={28} />);
    rerender(<LogoTile size={28} spinning />);
    rerender(<LogoTile size={28} spinning />);
    rerender(<LogoTile size={28} spinning={false} />);
    expect([start.mock.calls.length, stop.mock.calls.length]).toEqual([1, 2]);
  });
});

describe("pair status", () => {
  it("draws the chip's text, percentage and tooltip", () => {
    render(<StatusChip status={{ tone: "offline", text: "Offline", detail: "synced 3 h ago" }} />);
    const chip = screen.getByTitle("Synced 3 h ago");
    expect([chip.textContent, chip.className.includes("text-red-600")]).toEqual(["Offline", true]);
    cleanup();
    render(<StatusChip status={{ tone: "syncing", text: "Uploading 3 of 12", fraction: 0.41 }} withDetail />);
    expect(screen.getByText("Uploading 3 of 12 · 41%").parentElement!.title).toBe("");
  });

  it.each([
    [0.999, "99.9%"],
    [1.5, "100%"],
    [0, "0%"],
  ])("a bar at %d is %s wide", (fraction, width) => {
    const { container } = render(<ProgressBar fraction={fraction} />);
    expect((container.querySelector(".bg-accent-600") as HTMLElement).style.width).toBe(width);
  });
});

describe("transfer panel and card", () => {
  let wall = 0;
  const clock: Clock = { wall: () => wall, mono: () => 0 };
  const big: Transfer = { pair: "a", rel: "Films/holiday.mkv", upload: false, done: 4 * 1_048_576, total: 8 * 1_048_576, speed: 0 };

  function panel(p = progress(), transfer: Transfer | null = null, folder?: string) {
    return (
      <ClockContext value={clock}>
        <TransferPanel progress={p} transfer={transfer} folder={folder} />
      </ClockContext>
    );
  }

  it("shows the headline, the truncated percentage, the detail and a large file of the same pair", () => {
    wall = 10_000;
    const p = progress({ done: 5, total: 10, downloads: 10, bytesTotal: 1000, bytesDone: 999 });
    render(panel(p, big, "Alpha"));
    expect(screen.getByText("Downloading 5 of 10 files in Alpha")).toBeDefined();
    expect(screen.getByText("99%")).toBeDefined();
    expect(screen.getByText("999 B of 1000 B · 0.5 files/s · 100 B/s · less than a minute left")).toBeDefined();
    expect(screen.getByText("holiday.mkv")).toBeDefined();
    expect(screen.getByText("4.0 MB of 8.0 MB")).toBeDefined();
  });

  it.each([
    ["another pair's", { ...big, pair: "b" }],
    ["a small", { ...big, total: 8 * 1_048_576 - 1 }],
  ])("leaves out %s file", (_name, transfer) => {
    wall = 10_000;
    render(panel(progress(), transfer));
    expect(screen.queryByText("holiday.mkv")).toBeNull();
  });

  it("keeps its rate window across drawings and samples on them only", () => {
    wall = 100_000;
    const p = (done: number) => progress({ done, total: 1000 });
    const { rerender } = render(panel(p(10)));
    for (let t = 101; t <= 110; t++) {
      wall = t * 1000;
      act(() => rerender(panel(p(t - 90))));
    }
    expect(screen.getByText("0.2 files/s · about 16 min left")).toBeDefined();
  });

  it.each([
    [0, "4.0 MB of 8.0 MB"],
    [-5, "4.0 MB of 8.0 MB"],
    [1536, "4.0 MB of 8.0 MB · 1.5 KB/s"],
  ])("the card at speed %d reads %s", (speed, text) => {
    render(<TransferCard transfer={{ ...big, speed }} />);
    expect(screen.getByText(text)).toBeDefined();
    expect(screen.getByText("holiday.mkv").parentElement!.textContent).toBe("Downloading holiday.mkv");
  });
});
