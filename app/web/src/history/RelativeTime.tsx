import { useCallback, useMemo, useSyncExternalStore } from "react";
import { clockSecond, formatRelativeTime, subscribeClock } from "../host/clock";

// One formatter for every row's title: a date's own toLocaleString builds a new one per call,
// which cost most of a row's first render.
const titleFormat = new Intl.DateTimeFormat("zh-CN", {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
});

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
    return Number.isNaN(date.getTime()) ? "" : titleFormat.format(date);
  }, [capturedAt]);
  return (
    <time dateTime={isoText(capturedAt)} title={title}>
      {text}
    </time>
  );
}
