// The settings page's rules, free of the framework so they can be read and tested as tables.
import type { Settings } from "../host/types";

// Linux labels keep the modifier names; only the space bar is read in Chinese.
export function formatShortcut(shortcut: string): string {
  if (!shortcut.includes("+")) return shortcut;
  return shortcut
    .split("+")
    .map((part) => (part === "Space" ? "空格" : part))
    .join("+");
}

// The capture compares class names case-insensitively in ASCII only, so only ASCII capitals are
// folded here: a non-ASCII capital must stay as typed to match the window's class.
function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

// One application id per line; "," and "，" separate too. Empty pieces and repeats are dropped,
// the first occurrence keeping its place.
export function parseExcludedApps(text: string): string[] {
  const seen = new Set<string>();
  for (const piece of text.split(/[\n,，]/)) {
    const app = asciiLower(piece.trim());
    if (app !== "") seen.add(app);
  }
  return [...seen];
}

export function isAllowedShortcut(shortcut: string, allowed: readonly string[]): boolean {
  return allowed.includes(shortcut);
}

// The options the shortcut select lists: a stored shortcut outside the allowed list comes first,
// so the select still shows what is saved.
export function shortcutChoices(current: string, allowed: readonly string[]): string[] {
  return allowed.includes(current) ? [...allowed] : [current, ...allowed];
}

// The settings page is rebuilt, with fresh state, whenever one of the fields it edits changes.
export function settingsPageKey(settings: Pick<Settings, "shortcut" | "retentionDays" | "excludedApps">): string {
  return JSON.stringify([settings.shortcut, settings.retentionDays, settings.excludedApps.join(",")]);
}

export const RETENTION_CHOICES = [7, 30, 90, 365] as const;
