import { useSyncExternalStore } from "react";
import { clockSecond, formatRelativeTime, subscribeClock } from "./clock";

function isoText(at: number): string {
  const date = new Date(at);
  return Number.isNaN(date.getTime()) ? "" : date.toISOString();
}

export function RelativeTime({ capturedAt }: { capturedAt: number }) {
  const now = useSyncExternalStore(subscribeClock, clockSecond);
  const date = new Date(capturedAt);
  return (
    <time dateTime={isoText(capturedAt)} title={Number.isNaN(date.getTime()) ? "" : date.toLocaleString("zh-CN")}>
      {formatRelativeTime(capturedAt, now)}
    </time>
  );
}
