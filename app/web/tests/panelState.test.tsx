import { act, fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { describe, expect, it } from "vitest";
import { closed, surfaceReducer, type Surface, type SurfaceAction } from "../src/panel/surfaces";
import { LatestRequest } from "../src/ui/latestRequest";
import { useOutsidePress } from "../src/ui/useOutsidePress";
import type { ClipboardItem } from "../src/host/types";

const item = { id: "r1", kind: "text", text: "x" } as ClipboardItem;
const origins = { open: "from-menu", close: "to-button" };
const menu: Surface = { kind: "settingsMenu" };
const devices: Surface = { kind: "deviceMenu" };
const revealed: Surface = { kind: "revealed", id: "r1" };
const settings: Surface = { kind: "dialog", dialog: "settings", origins };
const detail: Surface = { kind: "detail", item, origin: null, draft: "edited" };

describe("the open surface", () => {
  // Each row: the surface open before, the action, the surface open after.
  const cases: [string, Surface, SurfaceAction, Surface][] = [
    ["opening the device menu closes the settings menu", menu, { type: "open", surface: devices }, devices],
    ["revealing a row closes the device menu", devices, { type: "open", surface: revealed }, revealed],
    ["opening the detail closes a revealed row", revealed, { type: "open", surface: detail }, detail],
    [
      "a dialog from the menu closes the menu and takes the given origins",
      menu,
      { type: "dialog", dialog: "devices", origins },
      { kind: "dialog", dialog: "devices", origins },
    ],
    [
      "a dialog opened with no origins over nothing has none",
      closed,
      { type: "dialog", dialog: "clearHistory" },
      { kind: "dialog", dialog: "clearHistory", origins: { open: null, close: null } },
    ],
    [
      "the group manager keeps the origins of the settings it replaces",
      settings,
      { type: "dialog", dialog: "manageGroups" },
      { kind: "dialog", dialog: "manageGroups", origins },
    ],
    [
      "a dialog over a revealed row has no origins of the row",
      revealed,
      { type: "dialog", dialog: "createGroup" },
      { kind: "dialog", dialog: "createGroup", origins: { open: null, close: null } },
    ],
    ["toggling the open menu closes it", menu, { type: "toggle", kind: "settingsMenu" }, closed],
    ["toggling a menu opens it over a revealed row", revealed, { type: "toggle", kind: "settingsMenu" }, menu],
    ["toggling the settings menu closes the device menu", devices, { type: "toggle", kind: "settingsMenu" }, menu],
    [
      "closing the menus leaves an open dialog alone",
      settings,
      { type: "close", kinds: ["deviceMenu", "settingsMenu", "revealed"] },
      settings,
    ],
    [
      "closing the menus closes a revealed row",
      revealed,
      { type: "close", kinds: ["deviceMenu", "settingsMenu", "revealed"] },
      closed,
    ],
    ["closing the detail closes it", detail, { type: "close", kinds: ["detail"] }, closed],
    ["closing a dialog leaves the detail alone", detail, { type: "close", kinds: ["dialog"] }, detail],
  ];
  it.each(cases)("%s", (_name, before, action, after) => {
    expect(surfaceReducer(before, action)).toEqual(after);
  });

  it("keeps the very state when a close does not apply, so nothing re-renders for it", () => {
    expect(surfaceReducer(detail, { type: "close", kinds: ["revealed"] })).toBe(detail);
  });
});

describe("the latest request", () => {
  // Each row: what happens after the request under test began, and whether its answer still counts.
  const cases: [string, (latest: LatestRequest) => void, boolean][] = [
    ["nothing else", () => {}, true],
    ["a newer request", (latest) => void latest.begin(), false],
    ["a cancel", (latest) => latest.cancel(), false],
    ["a check taken for the current request", (latest) => void latest.current(), true],
  ];
  it.each(cases)("after %s", (_name, then, counts) => {
    const latest = new LatestRequest();
    const isCurrent = latest.begin();
    then(latest);
    expect(isCurrent()).toBe(counts);
  });

  it("drops the answer of a request that rides on a superseded one", () => {
    const latest = new LatestRequest();
    latest.begin();
    const ridesOn = latest.current();
    expect(ridesOn()).toBe(true);
    latest.begin();
    expect(ridesOn()).toBe(false);
  });

  it("shows only the newest of two answers that arrive out of order", async () => {
    const latest = new LatestRequest();
    const shown: string[] = [];
    const ask = (answer: Promise<string>) => {
      const isCurrent = latest.begin();
      return answer.then((text) => void (isCurrent() && shown.push(text)));
    };
    let slow!: (text: string) => void;
    const first = ask(new Promise((resolve) => (slow = resolve)));
    await ask(Promise.resolve("new"));
    slow("old");
    await first;
    expect(shown).toEqual(["new"]);
  });
});

function Popup({ selector }: { selector?: string }) {
  const [open, setOpen] = useState(true);
  const [presses, setPresses] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLButtonElement>(null);
  useOutsidePress(open, selector ? [selector] : [box, opener], () => {
    setPresses((n) => n + 1);
    setOpen(false);
  });
  return (
    <div>
      <button ref={opener} type="button" onClick={() => setOpen((o) => !o)}>
        opener
      </button>
      <div ref={box} className="wrap">
        <span>inside</span>
      </div>
      <p>outside</p>
      <output>{`${open ? "open" : "closed"} ${presses}`}</output>
    </div>
  );
}

describe("an outside press", () => {
  const cases: [string, string, string | undefined, string][] = [
    ["inside the surface", "inside", undefined, "open 0"],
    ["on the opener, left to its own toggle", "opener", undefined, "open 0"],
    ["outside both", "outside", undefined, "closed 1"],
    ["inside an element the selector matches", "inside", ".wrap", "open 0"],
    ["outside every element the selector matches", "outside", ".wrap", "closed 1"],
  ];
  it.each(cases)("%s", (_name, pressed, selector, after) => {
    render(<Popup selector={selector} />);
    fireEvent.pointerDown(screen.getByText(pressed));
    expect(screen.getByRole("status").textContent).toBe(after);
  });

  it("is not heard once the surface is closed, and is again when it opens", () => {
    render(<Popup />);
    fireEvent.pointerDown(screen.getByText("outside"));
    fireEvent.pointerDown(screen.getByText("outside"));
    expect(screen.getByRole("status").textContent).toBe("closed 1");
    act(() => screen.getByText("opener").click());
    fireEvent.pointerDown(screen.getByText("outside"));
    expect(screen.getByRole("status").textContent).toBe("closed 2");
  });
});
