import { describe, expect, it } from "vitest";
import {
  keyCommand,
  pageSize,
  type KeyCommand,
  type KeyInput,
  type KeyOrigin,
  type KeyState,
} from "../src/panel/keyboard";

const idle: KeyState = {
  detailOpen: false,
  dialogOpen: false,
  settingsMenuOpen: false,
  deviceMenuOpen: false,
  previewShown: false,
  rowRevealed: false,
  loading: false,
  listError: false,
  selectedIndex: 2,
  count: 5,
  hasNextCursor: false,
  searchText: "",
};

function press(key: string, mods: Partial<KeyInput> = {}): KeyInput {
  return {
    key,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    shiftKey: false,
    repeat: false,
    isComposing: false,
    ...mods,
  };
}

type Case = [string, KeyInput, KeyOrigin, Partial<KeyState>, KeyCommand | null];

const cases: Case[] = [
  // Control+F finds, unless a dialog or detail is open; not during composition.
  ["Ctrl+F from a row", press("f", { ctrlKey: true }), "row", {}, { type: "focusSearch" }],
  ["Ctrl+Shift+F", press("F", { ctrlKey: true, shiftKey: true }), "other", {}, { type: "focusSearch" }],
  ["Ctrl+F in a dialog", press("f", { ctrlKey: true }), "other", { dialogOpen: true }, null],
  ["Ctrl+F composing", press("f", { ctrlKey: true, isComposing: true }), "search", {}, null],
  ["Ctrl+Alt+F", press("f", { ctrlKey: true, altKey: true }), "search", {}, null],
  // Primary modifier (Control alone) + Enter smart-copies from the field or a row.
  ["Ctrl+Enter in the field", press("Enter", { ctrlKey: true }), "search", {}, { type: "smartCopy" }],
  ["Ctrl+Enter on a row", press("Enter", { ctrlKey: true }), "row", {}, { type: "smartCopy" }],
  ["Ctrl+Enter repeated", press("Enter", { ctrlKey: true, repeat: true }), "row", {}, null],
  ["Ctrl+Enter from a button", press("Enter", { ctrlKey: true }), "button", {}, null],
  ["Ctrl+Enter with a menu open", press("Enter", { ctrlKey: true }), "row", { settingsMenuOpen: true }, null],
  ["Ctrl+Enter on an empty list", press("Enter", { ctrlKey: true }), "row", { count: 0, selectedIndex: -1 }, null],
  ["Ctrl+Shift+Enter", press("Enter", { ctrlKey: true, shiftKey: true }), "row", {}, null],
  ["Super+Enter is not primary", press("Enter", { metaKey: true }), "row", {}, null],
  // Modifiers, composition and open dialogs silence the rest.
  ["ArrowDown with Alt", press("ArrowDown", { altKey: true }), "row", {}, null],
  ["ArrowDown composing", press("ArrowDown", { isComposing: true }), "search", {}, null],
  ["Escape with a detail open", press("Escape"), "other", { detailOpen: true }, null],
  [
    "Shift does not block",
    press("ArrowDown", { shiftKey: true }),
    "row",
    {},
    { type: "select", index: 3, focusRow: true },
  ],
  // Escape closes the first thing that is open.
  [
    "Escape: device menu first",
    press("Escape"),
    "other",
    { deviceMenuOpen: true, previewShown: true, settingsMenuOpen: true, rowRevealed: true },
    { type: "closeDeviceMenu" },
  ],
  [
    "Escape: then the card",
    press("Escape"),
    "other",
    { previewShown: true, settingsMenuOpen: true },
    { type: "closePreview" },
  ],
  [
    "Escape: then the settings menu",
    press("Escape"),
    "button",
    { settingsMenuOpen: true, rowRevealed: true },
    { type: "closeSettingsMenu" },
  ],
  ["Escape: then the revealed row", press("Escape"), "button", { rowRevealed: true }, { type: "hideRevealed" }],
  ["Escape: else hide the panel", press("Escape"), "search", {}, { type: "hidePanel" }],
  // Keys from controls that own them, or with a menu open, are left alone.
  ["ArrowDown in a text area", press("ArrowDown"), "textarea", {}, null],
  ["ArrowDown in an editable", press("ArrowDown"), "editable", {}, null],
  ["Enter on a button", press("Enter"), "button", {}, null],
  ["ArrowDown in a select", press("ArrowDown"), "select", {}, null],
  ["ArrowDown with the settings menu open", press("ArrowDown"), "row", { settingsMenuOpen: true }, null],
  ["ArrowDown with the device menu open", press("ArrowDown"), "search", { deviceMenuOpen: true }, null],
  // Arrows wrap at both ends; the search field keeps the focus.
  ["ArrowDown", press("ArrowDown"), "row", {}, { type: "select", index: 3, focusRow: true }],
  ["ArrowDown from the field", press("ArrowDown"), "search", {}, { type: "select", index: 3, focusRow: false }],
  [
    "ArrowDown on the last wraps",
    press("ArrowDown"),
    "row",
    { selectedIndex: 4 },
    { type: "select", index: 0, focusRow: true },
  ],
  [
    "ArrowUp on the first wraps",
    press("ArrowUp"),
    "row",
    { selectedIndex: 0 },
    { type: "select", index: 4, focusRow: true },
  ],
  [
    "ArrowUp without selection",
    press("ArrowUp"),
    "search",
    { selectedIndex: -1 },
    { type: "select", index: 4, focusRow: false },
  ],
  ["Home", press("Home"), "row", {}, { type: "select", index: 0, focusRow: true }],
  ["End", press("End"), "other", {}, { type: "select", index: 4, focusRow: true }],
  ["Home in the field moves the caret", press("Home"), "search", {}, null],
  ["End in the field moves the caret", press("End"), "search", {}, null],
  ["PageDown", press("PageDown"), "row", { selectedIndex: 0 }, { type: "select", index: 3, focusRow: true }],
  ["PageDown clamps", press("PageDown"), "row", {}, { type: "select", index: 4, focusRow: true }],
  ["PageUp clamps", press("PageUp"), "search", {}, { type: "select", index: 0, focusRow: false }],
  // At the end with older records, the next page loads and its first record is selected.
  [
    "ArrowDown at the end loads more",
    press("ArrowDown"),
    "row",
    { selectedIndex: 4, hasNextCursor: true },
    { type: "loadMore", focusRow: true },
  ],
  [
    "PageDown at the end from the field",
    press("PageDown"),
    "search",
    { selectedIndex: 4, hasNextCursor: true },
    { type: "loadMore", focusRow: false },
  ],
  [
    "ArrowUp at the end does not load",
    press("ArrowUp"),
    "row",
    { selectedIndex: 4, hasNextCursor: true },
    { type: "select", index: 3, focusRow: true },
  ],
  ["navigation while loading", press("ArrowDown"), "row", { loading: true }, { type: "navigationBlocked" }],
  ["navigation with a list error", press("End"), "row", { listError: true }, { type: "navigationBlocked" }],
  [
    "navigation on an empty list",
    press("ArrowDown"),
    "search",
    { count: 0, selectedIndex: -1 },
    { type: "navigationBlocked" },
  ],
  // Enter pastes the selected record.
  ["Enter in the field", press("Enter"), "search", { searchText: "abc" }, { type: "paste" }],
  ["Enter on a row", press("Enter"), "row", {}, { type: "paste" }],
  ["Enter while loading", press("Enter"), "row", { loading: true }, null],
  ["Enter with a list error", press("Enter"), "search", { listError: true }, null],
  ["Enter on an empty list", press("Enter"), "search", { count: 0, selectedIndex: -1 }, null],
  // Space opens the detail view from a row or an empty field; it types in a non-empty field.
  ["Space on a row", press(" "), "row", {}, { type: "openDetail" }],
  ["Space in the empty field", press(" "), "search", {}, { type: "openDetail" }],
  ["Space in a field with text", press(" "), "search", { searchText: "a" }, null],
  ["Space elsewhere", press(" "), "other", {}, null],
  // Delete reveals the selected row's delete button, except from the field.
  ["Delete on a row", press("Delete"), "row", {}, { type: "revealDelete" }],
  ["Delete in the field", press("Delete"), "search", {}, null],
  ["Delete on an empty list", press("Delete"), "row", { count: 0, selectedIndex: -1 }, null],
  ["a letter", press("a"), "search", {}, null],
];

describe("the panel's key table", () => {
  it.each(cases)("%s", (_name, input, origin, state, command) => {
    expect(keyCommand(input, origin, { ...idle, ...state }, () => 3)).toEqual(command);
  });

  it("measures the page only for PageUp and PageDown", () => {
    let measured = 0;
    const page = () => {
      measured++;
      return 3;
    };
    keyCommand(press("ArrowDown"), "row", idle, page);
    keyCommand(press("End"), "row", idle, page);
    expect(measured).toBe(0);
    keyCommand(press("PageUp"), "row", idle, page);
    expect(measured).toBe(1);
  });
});

describe("page size", () => {
  it.each([
    [240, 54, 3],
    [null, null, 3],
    [300, null, 4],
    [40, 60, 1],
    [240, 0, 239],
  ])("a %s px list of %s px rows pages by %i", (list, row, size) => {
    expect(pageSize(list, row)).toBe(size);
  });
});
