import { useCallback, useMemo, useSyncExternalStore } from "react";
import { clockSecond, formatRelativeTime, subscribeClock } from "../host/clock";

function isoText(at: number): string {
  const date = new Date(at);
  return Number.isNaN(date.getTime()) ? "" : date.toISOString();
}

export function RelativeTime({ capturedAt }: { capturedAt: number }) {
  // The text is the snapshot: a tick that leaves it as it was renders nothing, so the rows
  // redraw once a minute at most, not every second.
  const text = useSyncExternalStore(
    subscribeClock,
    useCallback(() => formatRelativeTime(capturedAt, clockSecond()), [capturedAt]),
  );
  const title = useMemo(() => {
    const date = new Date(capturedAt);
    return Number.isNaN(date.getTime()) ? "" : date.toLocaleString("zh-CN");
  }, [capturedAt]);
  return (
    <time dateTime={isoText(capturedAt)} title={title}>
      {text}
    </time>
  );
}
