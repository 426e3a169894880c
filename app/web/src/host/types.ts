// The back end's records as the page reads them (camelCase JSON).

export type ItemKind = "text" | "link" | "image";

export interface ImageInfo {
  width: number;
  height: number;
  byteLength: number;
}

export interface OcrText {
  engineVersion: number;
  text: string;
  language: string;
  recognizedAt: number;
}

export interface ClipboardItem {
  id: string;
  text: string;
  kind: ItemKind | string;
  source: string;
  sourceId: string;
  device: string;
  capturedAt: number;
  createdAt: number;
  favorite: boolean;
  fingerprint: string;
  image: ImageInfo | null;
  richFormats?: string[];
  ocr: OcrText | null;
  originalText?: string | null;
  editedAt?: number | null;
  editUndoUntil?: number | null;
}

export type Cursor = [number, string];

export interface HistoryPage {
  items: ClipboardItem[];
  nextCursor: Cursor | null;
  total: number;
}

export interface HistoryQuery {
  text: string;
  filter: string;
  device: string | null;
  limit: number;
  before?: Cursor;
}

export interface Group {
  id: string;
  name: string;
  createdAt: number;
}

export interface Settings {
  autoReceiveClipboard: boolean;
  paused: boolean;
  excludedApps: string[];
  shortcut: string;
  retentionDays: number;
}

export interface RuntimeStatus {
  paused: boolean;
  device: string;
  platform: string;
  captureState: "starting" | "recording" | "error" | string;
  lastError: string | null;
  shortcut: string;
  storageProtection: string;
}

export interface SourceDevice {
  name: string;
  count: number;
  isLocal: boolean;
}

export interface ClearResult {
  token: string;
  count: number;
  expiresAt: number;
}

export interface OcrChanged {
  id: string;
  title: string;
  recognizedAt: number;
}

export const defaultSettings: Settings = {
  autoReceiveClipboard: false,
  paused: false,
  excludedApps: [],
  shortcut: "Super+Shift+V",
  retentionDays: 30,
};
