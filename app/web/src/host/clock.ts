// One one-second clock for every relative time on the page. It ticks only while at least one
// time element is shown, the panel is shown and the document is visible.

const subscribers = new Set<() => void>();
let second = wholeSecond();
let shown = true;
let timer: ReturnType<typeof setInterval> | null = null;

function wholeSecond(): number {
  return Math.floor(Date.now() / 1000) * 1000;
}

function tick() {
  const now = wholeSecond();
  if (now === second) return;
  second = now;
  for (const notify of [...subscribers]) notify();
}

function rearm() {
  if (timer !== null) clearInterval(timer);
  timer = null;
  tick();
  if (subscribers.size > 0 && shown && !document.hidden) timer = setInterval(tick, 1000);
}

export function subscribeClock(notify: () => void): () => void {
  subscribers.add(notify);
  if (subscribers.size === 1) {
    document.addEventListener("visibilitychange", rearm);
    rearm();
  }
  return () => {
    if (!subscribers.delete(notify) || subscribers.size > 0) return;
    if (timer !== null) clearInterval(timer);
    timer = null;
    document.removeEventListener("visibilitychange", rearm);
  };
}

export function clockSecond(): number {
  return second;
}

export function setClockShown(flag: boolean) {
  shown = flag;
  rearm();
}

export function clockRunning(): boolean {
  return timer !== null;
}

export function formatRelativeTime(at: number, now: number = Date.now()): string {
  const minutes = Math.max(0, Math.floor((now - at) / 60_000));
  if (minutes < 1) return "刚刚";
  if (minutes < 60) return `${minutes} 分钟前`;
  if (minutes < 1_440) return `${Math.floor(minutes / 60)} 小时前`;
  return `${Math.floor(minutes / 1_440)} 天前`;
}
