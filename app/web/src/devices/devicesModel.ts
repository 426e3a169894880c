// The devices page's rules without React: the records it reads from the back end, the local
// device's name and kind, which devices are listed and online, what is announced, the key of the
// background session schedule and the texts that depend on time.
import { guessDeviceKind, type DeviceKind } from "./devices";
import type { SourceDevice } from "../host/types";

export interface CloudStatus {
  email: string | null;
  enabled: boolean;
  keyReady: boolean;
  state: string;
  lastError: string | null;
  lastSuccess: number | null;
  connected: boolean;
  historyDownloading: boolean;
  historyError: string | null;
  temporaryExpiresAt: number | null;
}

export interface ConnectedDevice {
  id: string;
  name: string;
  platform: string;
  deviceType: string;
  systemVersion: string;
  isLocal: boolean;
  lastSeen: string | null;
  temporaryExpiresAt: number | null;
}

export interface DeviceDirectory {
  devices: ConnectedDevice[];
  local: ConnectedDevice;
  error: string | null;
}

// A device counts as online while its last heartbeat is younger than this.
export const ONLINE_WINDOW_MS = 90_000;

const kinds: DeviceKind[] = ["smartphone", "tablet", "laptop", "monitor"];

export function localName(directory: DeviceDirectory | null, devices: SourceDevice[], platform: string): string {
  return directory?.local?.name || devices.find((d) => d.isLocal)?.name || platform;
}

export function localKind(directory: DeviceDirectory | null, name: string): string {
  return directory?.local?.deviceType || guessDeviceKind(name);
}

// The icon of a device kind; a kind this page has no drawing for shows the computer.
export function kindIcon(kind: string): DeviceKind {
  return (kinds as string[]).includes(kind) ? (kind as DeviceKind) : "monitor";
}

export function listedDevices(status: CloudStatus | null, directory: DeviceDirectory | null): ConnectedDevice[] {
  if (status?.email) return directory?.devices ?? [];
  return directory?.local ? [directory.local] : [];
}

export function accountOnline(status: CloudStatus | null, directory: DeviceDirectory | null): boolean {
  return Boolean(status?.enabled && status.connected && !directory?.error);
}

export function deviceOnline(online: boolean, device: ConnectedDevice, now: number): boolean {
  if (!online || !device.lastSeen) return false;
  const seen = Date.parse(device.lastSeen);
  return Number.isFinite(seen) && now - seen < ONLINE_WINDOW_MS;
}

// The devices of an answer to announce: new ids other than the local one, none on the first answer.
export function newDevices(known: ReadonlySet<string> | null, answer: DeviceDirectory): ConnectedDevice[] {
  if (!known) return [];
  return answer.devices.filter((d) => !d.isLocal && !known.has(d.id));
}

// The background session is prepared per account and key; none before the first status or while
// a temporary grant is held.
export function scheduleKey(status: CloudStatus | null): string | null {
  if (!status || status.temporaryExpiresAt != null) return null;
  return `${status.email ?? ""}:${status.keyReady}:${status.temporaryExpiresAt ?? ""}`;
}

// Every other text of the page is Chinese: its dates are too, whatever the session's locale.
export function formatDateTime(value: number | string): string {
  const time = typeof value === "number" ? value : Date.parse(value);
  return Number.isFinite(time) ? new Date(time).toLocaleString("zh-CN") : String(value);
}

export function syncDetail(status: CloudStatus): string {
  if (status.state.startsWith("正在上传") || status.state === "正在接收内容") return status.state;
  if (status.lastSuccess != null) return `最近同步 · ${new Date(status.lastSuccess).toLocaleTimeString("zh-CN")}`;
  return "在同账号设备间同步复制内容";
}

export function secondsLeft(expiresAt: number | undefined, now: number): number {
  if (typeof expiresAt !== "number") return 0;
  return Math.max(0, Math.ceil((expiresAt - now) / 1000));
}

// Only digits, at most six.
export function codeDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, 6);
}
