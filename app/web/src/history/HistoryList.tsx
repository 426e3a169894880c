import {
  forwardRef,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type MouseEvent,
  type PointerEvent,
  type WheelEvent,
} from "react";
import { guessDeviceKind } from "../devices/devices";
import { DeviceFilter } from "./DeviceFilter";
import { Icon } from "../ui/Icon";
import { motion } from "../motion/motion";
import { pulseDot } from "../motion/pulse";
import { RelativeTime } from "./RelativeTime";
import type { ClipboardItem, SourceDevice } from "../host/types";

export const REVEAL_OFFSET = -76;
const REVEAL_THRESHOLD = -38;
const AXIS_SLOP = 7;
const SWALLOW_MS = 400;
// The first rows drawn are those the panel can show, and some to spare; the rest are mounted a
// few frames later, once that picture is on screen, so the panel does not wait for them.
const FIRST_FRAME_ROWS = 12;
const REST_AFTER_FRAMES = 3;

export function firstLine(text: string): string {
  const line = text.split("\n", 1)[0].replace(/\r$/, "");
  return line === "" ? "空行文本" : line;
}

export interface EmptyText {
  heading: string;
  line: string;
}

export function emptyText(o: {
  loading: boolean;
  searchText: string;
  deviceFilter: string | null;
  filter: string;
  paused: boolean;
}): EmptyText {
  const narrowed = o.searchText !== "" || o.deviceFilter !== null;
  const group = o.filter.startsWith("group-");
  let heading = "从一次复制开始";
  if (o.loading) heading = "正在读取历史…";
  else if (narrowed) heading = "没有找到相关内容";
  else if (group) heading = "这个分组还没有内容";
  else if (o.filter === "saved") heading = "还没有收藏";
  else if (o.filter === "image") heading = "还没有图片记录";
  else if (o.paused) heading = "记录已暂停";
  let line = "切换到「全部」查看剪贴板历史。";
  if (narrowed) line = "试试其他关键词或切换来源设备。";
  else if (group) line = "从「全部」打开记录详情即可加入内容。";
  else if (o.filter === "all") line = "在任意应用复制文字或图片，这里会自动记录。";
  return { heading, line };
}

export interface HistoryListProps {
  records: ClipboardItem[];
  selectedId: string | null;
  revealedId: string | null;
  busy: boolean;
  loading: boolean;
  loadingMore: boolean;
  listError: string | null;
  hasNextCursor: boolean;
  searchText: string;
  filter: string;
  deviceFilter: string | null;
  paused: boolean;
  localDevice: string | null;
  platform: string;
  devices: SourceDevice[];
  deviceMenuOpen: boolean;
  setDeviceMenuOpen: (open: boolean) => void;
  changeDevice: (value: string | null) => void;
  select: (id: string) => void;
  reveal: (id: string | null) => void;
  rowClick: (record: ClipboardItem, event: MouseEvent) => void;
  toggleFavorite: (record: ClipboardItem, button: HTMLButtonElement) => void;
  deleteRecord: (record: ClipboardItem) => void;
  loadMore: () => void;
  retry: () => void;
  closePreview: () => void;
  // The hover card: the record it shows, and the pointer entering or leaving a row.
  previewId?: string | null;
  rowEnter?: (record: ClipboardItem, event: PointerEvent<HTMLDivElement>) => void;
  rowLeave?: () => void;
}

interface Gesture {
  id: string;
  x: number;
  y: number;
  start: number;
  dx: number;
  axis: "x" | "y" | null;
}

export const HistoryList = forwardRef<HTMLElement, HistoryListProps>(function HistoryList(props, listRef) {
  const { records, selectedId, revealedId, busy, listError } = props;
  const gesture = useRef<Gesture | null>(null);
  const swallow = useRef(false);
  const swallowTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The press put another row's delete button away, so the click it ends in must not paste.
  const pressHid = useRef(false);
  const section = useRef<HTMLElement | null>(null);
  const [allRows, setAllRows] = useState(false);
  const hasRows = records.length > 0;
  useEffect(() => {
    if (allRows || !hasRows) return;
    let frames = REST_AFTER_FRAMES;
    let frame = requestAnimationFrame(function step() {
      if (--frames === 0) setAllRows(true);
      else frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [allRows, hasRows]);
  const listed = allRows ? records : records.slice(0, FIRST_FRAME_ROWS);

  // Every row settles whenever the revealed row changes.
  useLayoutEffect(() => {
    section.current?.querySelectorAll<HTMLElement>(".swipe-wrap > .row").forEach((row) => {
      motion.swipe(row, row.dataset.id === revealedId ? REVEAL_OFFSET : 0);
    });
  }, [revealedId]);

  useLayoutEffect(
    () => () => {
      if (swallowTimer.current) clearTimeout(swallowTimer.current);
    },
    [],
  );

  const settle = (row: HTMLElement, revealed: boolean) => motion.swipe(row, revealed ? REVEAL_OFFSET : 0);

  const onPointerDown = (record: ClipboardItem) => (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest("button")) return;
    props.closePreview();
    const start = motion.position(event.currentTarget);
    pressHid.current = revealedId !== null && revealedId !== record.id;
    if (pressHid.current) props.reveal(null);
    gesture.current = { id: record.id, x: event.clientX, y: event.clientY, start, dx: start, axis: null };
    swallow.current = false;
  };

  const onPointerMove = (record: ClipboardItem) => (event: PointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    if (!g || g.id !== record.id) return;
    const dx = event.clientX - g.x;
    const dy = event.clientY - g.y;
    if (g.axis === null) {
      if (Math.max(Math.abs(dx), Math.abs(dy)) < AXIS_SLOP) return;
      g.axis = Math.abs(dx) > Math.abs(dy) ? "x" : "y";
      if (g.axis === "x") event.currentTarget.setPointerCapture?.(event.pointerId);
    }
    if (g.axis !== "x") return;
    event.preventDefault();
    props.closePreview();
    g.dx = Math.min(0, Math.max(REVEAL_OFFSET, g.start + dx));
    motion.swipe(event.currentTarget, g.dx, true);
  };

  const onPointerEnd = (record: ClipboardItem) => (event: PointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    if (!g || g.id !== record.id) return;
    gesture.current = null;
    if (g.axis !== "x") return;
    swallow.current = true;
    if (event.currentTarget.hasPointerCapture?.(event.pointerId))
      event.currentTarget.releasePointerCapture(event.pointerId);
    const revealed = event.type !== "pointercancel" && g.dx < REVEAL_THRESHOLD;
    props.reveal(revealed ? record.id : null);
    settle(event.currentTarget, revealed);
    if (swallowTimer.current) clearTimeout(swallowTimer.current);
    swallowTimer.current = setTimeout(() => {
      swallow.current = false;
    }, SWALLOW_MS);
  };

  const onWheel = (record: ClipboardItem) => (event: WheelEvent<HTMLDivElement>) => {
    if (Math.abs(event.deltaX) <= Math.abs(event.deltaY) || Math.abs(event.deltaX) <= 2) return;
    props.closePreview();
    const revealed = event.deltaX > 0;
    props.reveal(revealed ? record.id : null);
    settle(event.currentTarget, revealed);
  };

  const onClick = (record: ClipboardItem) => (event: MouseEvent<HTMLDivElement>) => {
    if (swallow.current) {
      swallow.current = false;
      return;
    }
    if (pressHid.current) {
      pressHid.current = false;
      props.select(record.id);
      return;
    }
    props.rowClick(record, event);
  };

  const empty = emptyText({
    loading: props.loading,
    searchText: props.searchText,
    deviceFilter: props.deviceFilter,
    filter: props.filter,
    paused: props.paused,
  });

  return (
    <section
      ref={(el) => {
        section.current = el;
        if (typeof listRef === "function") listRef(el);
        else if (listRef) listRef.current = el;
      }}
      className="list"
      aria-label="剪贴板历史"
      aria-busy={props.loading || props.loadingMore}
    >
      <div className="section">
        <span>最近复制</span>
        <DeviceFilter
          devices={props.devices}
          value={props.deviceFilter}
          open={props.deviceMenuOpen}
          setOpen={props.setDeviceMenuOpen}
          changed={props.changeDevice}
        />
      </div>
      {listError !== null ? (
        <div className="empty" role="alert">
          <strong>暂时无法读取历史</strong>
          <span>{listError}</span>
          <button type="button" onClick={props.retry}>
            重试
          </button>
        </div>
      ) : records.length > 0 ? (
        listed.map((record) => {
          const selected = record.id === (selectedId ?? records[0].id);
          const revealed = record.id === revealedId;
          const local = props.localDevice !== null && record.device === props.localDevice;
          return (
            <div key={record.id} data-wrap={record.id} className={revealed ? "swipe-wrap revealed" : "swipe-wrap"}>
              <button
                id={`delete-${record.id}`}
                type="button"
                className="swipe-delete"
                aria-label="确认删除此记录"
                tabIndex={revealed ? 0 : -1}
                disabled={busy}
                onClick={() => props.deleteRecord(record)}
              >
                <Icon name="trash" />
                <span className="swipe-label">删除</span>
              </button>
              <div
                id={`item-${record.id}`}
                data-id={record.id}
                className={
                  "row" +
                  (selected ? " selected" : "") +
                  (revealed ? " shifted" : "") +
                  (props.previewId === record.id ? " preview-anchor" : "")
                }
                role="group"
                aria-label={`${record.source}，${record.text.slice(0, 80)}`}
                tabIndex={selected ? 0 : -1}
                onFocus={(event) => {
                  if (event.target === event.currentTarget) props.select(record.id);
                }}
                onPointerEnter={(event) => props.rowEnter?.(record, event)}
                onPointerLeave={() => props.rowLeave?.()}
                onPointerDown={onPointerDown(record)}
                onPointerMove={onPointerMove(record)}
                onPointerUp={onPointerEnd(record)}
                onPointerCancel={onPointerEnd(record)}
                onWheel={onWheel(record)}
                onClick={onClick(record)}
              >
                <span className="type">
                  <Icon name={record.kind} />
                </span>
                <div className="content">
                  <div className="title">{firstLine(record.text)}</div>
                  <div className="meta">
                    {record.kind === "image" && record.image
                      ? `图片 · ${record.image.width} × ${record.image.height} · `
                      : ""}
                    {record.source} · {record.device} · <RelativeTime capturedAt={record.capturedAt} />
                  </div>
                </div>
                <button
                  type="button"
                  data-star={record.id}
                  className={record.favorite ? "icon-button star saved" : "icon-button star"}
                  aria-label={record.favorite ? "取消收藏" : "收藏"}
                  aria-pressed={record.favorite}
                  // The list is one tab stop (its selected row); a star per row would make Tab walk them all.
                  tabIndex={-1}
                  disabled={busy}
                  onClick={(event) => {
                    event.stopPropagation();
                    props.toggleFavorite(record, event.currentTarget);
                  }}
                >
                  <Icon name="star" filled={record.favorite} />
                </button>
                <span
                  className={local ? "device-marker local" : "device-marker remote"}
                  role="img"
                  aria-label={local ? `本机设备 · ${props.platform}` : `来源设备 · ${record.device}`}
                  title={local ? "本机设备" : record.device}
                >
                  <span className="device-marker-icon" ref={local ? pulseDot : undefined}>
                    <Icon name={guessDeviceKind(record.device)} />
                  </span>
                </span>
              </div>
            </div>
          );
        })
      ) : (
        <div className="empty">
          <Icon name="clipboard" />
          <strong>{empty.heading}</strong>
          <span>{empty.line}</span>
        </div>
      )}
      {props.hasNextCursor && listError === null && (
        <button
          type="button"
          className="load-more"
          disabled={props.loading || props.loadingMore}
          onClick={props.loadMore}
        >
          {props.loadingMore ? "正在读取…" : "加载更早记录"}
        </button>
      )}
    </section>
  );
});
