import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { errorText, invokeDesktop, isDesktop, listenPayload, type Unlisten } from "./bridge";
import { setClockShown } from "./clock";
import { DEFAULT_PLATFORM, PRODUCT_NAME, VERSION } from "./config";
import { Fallback } from "./Fallback";
import { HistoryList } from "./HistoryList";
import { Icon } from "./Icon";
import { isPrimaryModifier, keyCommand, pageSize, type KeyOrigin } from "./keyboard";
import { focusables, keepFocus } from "./focus";
import { focusSearchField, Modal } from "./Modal";
import { setPanelShown } from "./rest";
import { motion, type ListSnapshot, type MotionOrigin, type StarSource } from "./motion";
import { DetailView } from "./DetailView";
import { CreateGroupForm } from "./CreateGroupForm";
import { GroupManager } from "./GroupManager";
import { GroupMembership } from "./GroupMembership";
import { SettingsPage } from "./SettingsPage";
import { settingsPageKey } from "./settingsRules";
import { DevicesPage } from "./DevicesPage";
import { recognizeShared } from "./ocrRequests";
import { PreviewCard } from "./PreviewCard";
import { useHoverPreview } from "./useHoverPreview";
import { smartExtract } from "./smartCopy";
import { Toast, type ToastTone } from "./Toast";
import {
  defaultSettings,
  type ClearResult,
  type ClipboardItem,
  type Cursor,
  type Group,
  type HistoryPage,
  type OcrChanged,
  type RuntimeStatus,
  type Settings,
  type SourceDevice,
} from "./types";

export const builtinFilters: [string, string][] = [
  ["all", "全部"],
  ["saved", "收藏"],
  ["image", "图片"],
  ["link", "链接"],
];

const PAGE_LIMIT = 60;
const SEARCH_WAIT_MS = 120;
const TOAST_MS = 2_400;
const UNDO_MS = 10_000;
const OCR_REQUERY_MS = 200;
const NOT_PASTED = "未自动粘贴：";

type ModalKind = "createGroup" | "clearHistory" | "settings" | "manageGroups" | "devices";
type Activation = "paste" | "paste_plain" | "copy" | "copy_text";

interface UndoOffer {
  id: string;
  until: number;
  batch: boolean;
}

const panelEvents = ["history_changed", "groups_changed", "settings_changed", "capture_status_changed", "panel_shown", "panel_hidden", "cloud_content_skipped", "panel_geometry_changed"] as const;

function keyOrigin(target: EventTarget | null): KeyOrigin {
  if (!(target instanceof HTMLElement)) return "other";
  if (target.id === "search") return "search";
  if (target.classList.contains("row")) return "row";
  if (target.tagName === "TEXTAREA") return "textarea";
  if (target.isContentEditable) return "editable";
  if (target.tagName === "BUTTON") return "button";
  if (target.tagName === "SELECT") return "select";
  return "other";
}

function nextFrame(run: () => void) {
  requestAnimationFrame(() => run());
}

// Stands in the dialog until the page that belongs there is mounted in it.
function DialogBody({ children }: { children?: ReactNode }) {
  return <div className="modal-body">{children}</div>;
}

export function PanelApp() {
  const [records, setRecords] = useState<ClipboardItem[]>([]);
  const [nextCursor, setNextCursor] = useState<Cursor | null>(null);
  const [total, setTotal] = useState(0);
  const [searchText, setSearchText] = useState("");
  const [filter, setFilter] = useState("all");
  const [deviceFilter, setDeviceFilter] = useState<string | null>(null);
  const [deviceMenuOpen, setDeviceMenuOpen] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [refresh, setRefresh] = useState(0);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  // A failed first page and a failed status load (or subscription) are kept apart, so that a
  // history answer arriving beside a failed status load does not wipe its error.
  const [historyError, setHistoryError] = useState<string | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const listError = historyError ?? statusError;
  const [devices, setDevices] = useState<SourceDevice[]>([]);
  const [groups, setGroups] = useState<Group[]>([]);
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const [settings, setSettings] = useState<Settings>(defaultSettings);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [pinned, setPinned] = useState(false);
  const [pinInFlight, setPinInFlight] = useState(false);
  const [toast, setToast] = useState("");
  const [toastTone, setToastTone] = useState<ToastTone>("success");
  const [toastCounter, setToastCounter] = useState(0);
  const [undoOffer, setUndoOffer] = useState<UndoOffer | null>(null);
  const [busy, setBusy] = useState(false);
  const [settingsMenuOpen, setSettingsMenuOpen] = useState(false);
  const [modalKind, setModalKind] = useState<ModalKind | null>(null);
  const [dialogOrigins, setDialogOrigins] = useState<{ open: MotionOrigin | null; close: MotionOrigin | null }>({ open: null, close: null });
  const [detail, setDetail] = useState<{ item: ClipboardItem; origin: MotionOrigin | null; draft: string | null } | null>(null);
  const [revealedId, setRevealedId] = useState<string | null>(null);
  // The first page is read once the panel's events are heard, so no change between the two is
  // missed and that first answer is the one the panel opens on.
  const [subscribed, setSubscribed] = useState(!isDesktop);

  const panelRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const settingsButton = useRef<HTMLButtonElement>(null);

  const querySeq = useRef(0);
  // Until a first page is shown, an answer overtaken by a refresh is shown all the same: the panel
  // opens on it, and the newer answer follows.
  const firstPageShown = useRef(false);
  const groupsSeq = useRef(0);
  const devicesSeq = useRef(0);
  const loadMoreRunning = useRef(false);
  const busyRef = useRef(false);
  const pinRef = useRef(false);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const ocrTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const rememberedFocus = useRef<HTMLElement | null>(null);
  const pendingSnapshot = useRef<ListSnapshot | null>(null);
  const pendingStar = useRef<{ id: string; saved: boolean; source: StarSource | null } | null>(null);

  const autostartRef = useRef(autostart);
  autostartRef.current = autostart;

  const selected = records.find((r) => r.id === selectedId) ?? records[0] ?? null;
  const platform = status?.platform ?? DEFAULT_PLATFORM;

  // The latest state for handlers that outlive a render (events, timers, answers).
  const live = useRef({ records, searchText, filter, settings, loading, listError, statusError, undoOffer, pinned, selected, revealedId });
  live.current = { records, searchText, filter, settings, loading, listError, statusError, undoOffer, pinned, selected, revealedId };

  const notify = useCallback((message: string, tone: ToastTone = "success") => {
    setToast(message);
    setToastTone(tone);
    setToastCounter((c) => c + 1);
    if (toastTimer.current) clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(""), TOAST_MS);
  }, []);

  // The hover card: closed whenever another surface or a reload takes over the list.
  const hover = useHoverPreview(
    detail !== null || modalKind !== null || settingsMenuOpen || deviceMenuOpen || revealedId !== null || loading,
    notify,
  );
  const preview = { shown: hover.item !== null, hide: hover.hide };
  // The card's one-time edit, reset whenever the card shows another record.
  const [hoverDraft, setHoverDraft] = useState<{ id: string; text: string } | null>(null);
  const hoverItem = hover.item;
  if ((hoverItem?.id ?? null) !== (hoverDraft?.id ?? null)) setHoverDraft(hoverItem ? { id: hoverItem.id, text: hoverItem.text } : null);

  // One user action at a time; a second start while one runs is dropped, not queued.
  const run = useCallback(
    (action: () => Promise<void>) => {
      if (busyRef.current) return;
      busyRef.current = true;
      setBusy(true);
      void (async () => {
        try {
          await action();
        } catch (error) {
          notify(errorText(error), "error");
        } finally {
          busyRef.current = false;
          setBusy(false);
        }
      })();
    },
    [notify],
  );

  const bumpRefresh = useCallback(() => setRefresh((n) => n + 1), []);

  // Answers when the reload has settled, so that a page can await it after changing settings.
  const loadStatus = useCallback((): Promise<void> => {
    if (!isDesktop) return Promise.resolve();
    return Promise.all([invokeDesktop<RuntimeStatus>("get_runtime_status"), invokeDesktop<Settings>("get_settings")]).then(
      ([nextStatus, nextSettings]) => {
        setStatusError(null);
        setStatus(nextStatus);
        setSettings(nextSettings);
        invokeDesktop<boolean>("get_autostart").then(
          (value) => setAutostart(value),
          () => setAutostart(null),
        );
      },
      (error) => {
        setStatusError(errorText(error));
      },
    );
  }, []);

  const loadGroups = useCallback((): Promise<void> => {
    if (!isDesktop) return Promise.resolve();
    const n = ++groupsSeq.current;
    return invokeDesktop<Group[]>("list_groups").then(
      (answer) => {
        if (groupsSeq.current !== n) return;
        setGroups(answer);
        const current = live.current.filter;
        if (current.startsWith("group-") && !answer.some((g) => g.id === current)) setFilter("all");
      },
      (error) => {
        if (groupsSeq.current === n) notify(errorText(error), "error");
      },
    );
  }, [notify]);

  // First page: on start and whenever the search, a filter or the refresh counter changes.
  useEffect(() => {
    if (!subscribed) return;
    const n = ++querySeq.current;
    setLoading(true);
    preview.hide();
    const query = () => {
      if (!isDesktop) {
        setLoading(false);
        return;
      }
      invokeDesktop<HistoryPage>("query_history", { query: { text: searchText, filter, device: deviceFilter, limit: PAGE_LIMIT } })
        .then(
          (page) => {
            if (querySeq.current !== n && firstPageShown.current) return;
            firstPageShown.current = true;
            setRecords(page.items);
            setNextCursor(page.nextCursor);
            setTotal(page.total);
            setHistoryError(null);
            setSelectedId((id) => (page.items.some((r) => r.id === id) ? id : (page.items[0]?.id ?? null)));
          },
          (error) => {
            if (querySeq.current !== n) return;
            setHistoryError(errorText(error));
          },
        )
        .finally(() => {
          if (querySeq.current === n) setLoading(false);
        });
    };
    if (searchText === "") {
      query();
      return () => void querySeq.current++;
    }
    const timer = setTimeout(query, SEARCH_WAIT_MS);
    return () => {
      clearTimeout(timer);
      querySeq.current++;
    };
  }, [searchText, filter, deviceFilter, refresh, subscribed]);

  // The device list follows the refresh counter only.
  useEffect(() => {
    if (!isDesktop || !subscribed) return;
    const n = ++devicesSeq.current;
    invokeDesktop<SourceDevice[]>("list_devices").then(
      (answer) => {
        if (devicesSeq.current === n) setDevices(answer);
      },
      (error) => {
        if (devicesSeq.current === n) notify(errorText(error), "error");
      },
    );
  }, [refresh, notify, subscribed]);

  const restoreFocus = useCallback(() => {
    const element = rememberedFocus.current;
    if (element && element.isConnected && element.offsetParent !== null && !element.closest("[inert]")) {
      element.focus({ preventScroll: true });
      return;
    }
    const dialogButton = panelRef.current?.querySelector<HTMLButtonElement>(":scope > dialog[open] button:not(:disabled)");
    if (dialogButton) dialogButton.focus({ preventScroll: true });
    else focusSearchField();
  }, []);

  // A control that goes away under the focus hands it to where the keys work: the open dialog, the
  // selected row for a control of the list, otherwise the search field.
  useEffect(
    () =>
      keepFocus((lost) => {
        const dialog = panelRef.current?.querySelector<HTMLElement>(":scope > dialog[open]");
        if (dialog) return focusables(dialog)[0];
        const row = lost.closest(".list, .swipe-wrap") ? listRef.current?.querySelector<HTMLElement>('.row[tabindex="0"]') : null;
        return row ?? searchRef.current;
      }),
    [],
  );

  const handlers = useRef<Record<string, (payload: unknown) => void>>({});
  handlers.current = {
    history_changed: () => bumpRefresh(),
    groups_changed: () => {
      loadGroups();
      bumpRefresh();
    },
    settings_changed: () => loadStatus(),
    capture_status_changed: () => loadStatus(),
    panel_shown: () => {
      setClockShown(true);
      setPanelShown(true);
      setDeviceMenuOpen(false);
      preview.hide();
      setRevealedId(null);
      bumpRefresh();
      loadStatus();
      loadGroups();
      nextFrame(restoreFocus);
    },
    // A moved or resized panel window leaves the card beside nothing.
    panel_geometry_changed: () => preview.hide(),
    panel_hidden: () => {
      setClockShown(false);
      setPanelShown(false);
      rememberedFocus.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      setDeviceMenuOpen(false);
      preview.hide();
      setSettingsMenuOpen(false);
      setRevealedId(null);
    },
    cloud_content_skipped: () => notify("已跳过超过 5 MiB 自动接收上限的内容", "warning"),
    ocr_changed: (payload) => {
      const { id, title } = (payload ?? {}) as Partial<OcrChanged>;
      if (typeof title === "string" && title !== "") {
        setRecords((rs) => (rs.some((r) => r.id === id) ? rs.map((r) => (r.id === id ? { ...r, text: title } : r)) : rs));
      }
      if (live.current.searchText.trim() === "") return;
      if (ocrTimer.current) clearTimeout(ocrTimer.current);
      ocrTimer.current = setTimeout(() => {
        ocrTimer.current = null;
        if (live.current.searchText.trim() !== "") bumpRefresh();
      }, OCR_REQUERY_MS);
    },
  };

  // Subscriptions, the pin state and, once every panel event is heard, the side data.
  useEffect(() => {
    if (!isDesktop) return;
    let disposed = false;
    const unlistens: Unlisten[] = [];
    const listen = (event: string) =>
      listenPayload(event, (payload) => {
        if (!disposed) handlers.current[event]?.(payload);
      }).then((unlisten) => {
        if (disposed) unlisten();
        else unlistens.push(unlisten);
      });
    invokeDesktop<boolean>("get_panel_pinned").then(
      (value) => {
        if (!disposed) setPinned(value === true);
      },
      (error) => {
        if (!disposed) notify(errorText(error), "error");
      },
    );
    const fail = (error: unknown) => {
      if (disposed) return;
      setStatusError(errorText(error));
      setSubscribed(true);
    };
    Promise.all(["ocr_changed", ...panelEvents].map(listen)).then(() => {
      if (disposed) return;
      setSubscribed(true);
      loadStatus();
      loadGroups();
    }, fail);
    return () => {
      disposed = true;
      for (const unlisten of unlistens.splice(0)) unlisten();
    };
  }, [bumpRefresh, loadGroups, loadStatus, notify]);

  useEffect(
    () => () => {
      if (toastTimer.current) clearTimeout(toastTimer.current);
      if (ocrTimer.current) clearTimeout(ocrTimer.current);
    },
    [],
  );

  // The undo offer withdraws itself when its time is up.
  useEffect(() => {
    if (!undoOffer) return;
    const timer = setTimeout(() => setUndoOffer(null), Math.max(0, undoOffer.until - Date.now()));
    return () => clearTimeout(timer);
  }, [undoOffer]);

  // Row motion: a snapshot taken before a change is played once the list has been redrawn.
  useLayoutEffect(() => {
    if (pendingSnapshot.current) {
      motion.layout(pendingSnapshot.current);
      pendingSnapshot.current = null;
    }
    const star = pendingStar.current;
    if (star) {
      pendingStar.current = null;
      const button = [...document.querySelectorAll("[data-star]")].find((el) => el.getAttribute("data-star") === star.id) ?? null;
      motion.favorite(button, star.saved, star.source);
    }
  }, [records]);

  // A record selected by load more is scrolled to (and focused) once its row is drawn.
  const pendingSelect = useRef<{ id: string; focus: boolean } | null>(null);
  const [selectTick, setSelectTick] = useState(0);
  useLayoutEffect(() => {
    const pending = pendingSelect.current;
    const row = pending && document.getElementById(`item-${pending.id}`);
    if (!pending || !row) return;
    pendingSelect.current = null;
    row.scrollIntoView({ block: "nearest" });
    if (pending.focus) row.focus({ preventScroll: true });
  }, [records, selectTick]);

  const loadMore = useCallback(
    (focusRow = false, selectFirst = false) => {
      const state = live.current;
      if (!nextCursorRef.current || state.loading || loadMoreRunning.current || !isDesktop) return;
      loadMoreRunning.current = true;
      const n = querySeq.current;
      const before = nextCursorRef.current;
      const known = new Set(state.records.map((r) => r.id));
      setLoadingMore(true);
      invokeDesktop<HistoryPage>("query_history", {
        query: { text: state.searchText, filter: filterRef.current, device: deviceRef.current, before, limit: PAGE_LIMIT },
      })
        .then(
          (page) => {
            if (querySeq.current !== n) return;
            const fresh = page.items.filter((r) => !known.has(r.id));
            setRecords((rs) => [...rs, ...fresh.filter((r) => !rs.some((x) => x.id === r.id))]);
            setNextCursor(page.nextCursor);
            setTotal(page.total);
            if (selectFirst && fresh.length > 0) {
              nextFrame(() => {
                if (querySeq.current !== n) return;
                pendingSelect.current = { id: fresh[0].id, focus: focusRow };
                setSelectedId(fresh[0].id);
                setSelectTick((t) => t + 1);
              });
            }
          },
          (error) => notify(errorText(error), "error"),
        )
        .finally(() => {
          loadMoreRunning.current = false;
          setLoadingMore(false);
        });
    },
    [notify],
  );
  const nextCursorRef = useRef(nextCursor);
  nextCursorRef.current = nextCursor;
  const filterRef = useRef(filter);
  filterRef.current = filter;
  const deviceRef = useRef(deviceFilter);
  deviceRef.current = deviceFilter;

  // ---- actions ----

  const activate = useCallback(
    (record: ClipboardItem, action: Activation, draft: string | null = null) => {
      if (live.current.loading || live.current.listError !== null) return;
      preview.hide();
      run(async () => {
        const message = String(await invokeDesktop<string>("activate_item", { id: record.id, action, draft }));
        // The record was written but not pasted: the back end says so in a successful answer.
        notify(message, message.startsWith(NOT_PASTED) ? "warning" : "success");
      });
    },
    [notify, run],
  );

  const smartCopy = useCallback(
    (record: ClipboardItem) => {
      if (live.current.loading || live.current.listError !== null) return;
      preview.hide();
      run(async () => {
        let text: string;
        let whole = "";
        if (record.kind === "image") {
          notify("正在提取图片文字…", "info");
          // Shared with a recognition the card or detail view already runs.
          text = (await recognizeShared(record.id)).text;
        } else {
          // A history page carries only the head of a long text; extract from the whole record.
          whole = (await invokeDesktop<ClipboardItem>("get_item", { id: record.id })).text;
          text = smartExtract(whole);
        }
        if (text.trim() === "") throw new Error("未识别到可复制的文字，系统剪贴板未更改");
        await invokeDesktop("activate_item", { id: record.id, action: "copy_text", draft: text });
        notify(record.kind === "image" ? "已复制图片文字" : text === whole.trim() ? "已复制文字" : "已智能提取并复制");
      });
    },
    [notify, run],
  );

  const deleteRecord = useCallback(
    (record: ClipboardItem) => {
      run(async () => {
        await invokeDesktop("delete_item", { id: record.id });
        pendingSnapshot.current = motion.capture("delete");
        setRecords((rs) => rs.filter((r) => r.id !== record.id));
        setUndoOffer({ id: record.id, until: Date.now() + UNDO_MS, batch: false });
        setDetail(null);
        setRevealedId(null);
        preview.hide();
        notify("已删除，可在 10 秒内撤销");
        bumpRefresh();
      });
    },
    [bumpRefresh, notify, run],
  );

  const clearHistory = useCallback(() => {
    run(async () => {
      const result = await invokeDesktop<ClearResult>("clear_history");
      pendingSnapshot.current = motion.capture("delete");
      setModalKind(null);
      setRevealedId(null);
      bumpRefresh();
      if (result.count > 0) setUndoOffer({ id: result.token, until: result.expiresAt, batch: true });
      if (result.count > 0) notify(`已清理 ${result.count} 条记录，10 秒内可撤销`);
      else notify("没有需要清理的普通记录", "info");
    });
  }, [bumpRefresh, notify, run]);

  const undo = useCallback(() => {
    const offer = live.current.undoOffer;
    if (!offer) return;
    setSettingsMenuOpen(false);
    run(async () => {
      if (offer.batch) await invokeDesktop("undo_clear_history", { token: offer.id });
      else await invokeDesktop("undo_delete", { id: offer.id });
      pendingSnapshot.current = motion.capture("undo");
      setUndoOffer(null);
      notify("已恢复记录");
      bumpRefresh();
    });
  }, [bumpRefresh, notify, run]);

  const toggleFavorite = useCallback(
    (record: ClipboardItem, button: HTMLButtonElement) => {
      const source = motion.starSource(button);
      run(async () => {
        await invokeDesktop("set_favorite", { id: record.id, value: !record.favorite });
        notify(record.favorite ? "已取消收藏" : "已收藏");
        pendingSnapshot.current = motion.capture("favorite");
        pendingStar.current = { id: record.id, saved: !record.favorite, source };
        if (live.current.filter === "saved") setRecords((rs) => rs.filter((r) => r.id !== record.id));
        else setRecords((rs) => rs.map((r) => (r.id === record.id ? { ...r, favorite: !r.favorite } : r)));
      });
    },
    [notify, run],
  );

  const openDetail = useCallback(
    (record: ClipboardItem) => {
      const draft = hoverDraft?.id === record.id ? hoverDraft.text : null;
      const card = hoverItem ? document.querySelector(".quicklook") : null;
      const origin = motion.origin(card ?? document.getElementById(`item-${record.id}`));
      setSettingsMenuOpen(false);
      preview.hide(true);
      run(async () => {
        setRevealedId(null);
        const item = await invokeDesktop<ClipboardItem>("get_item", { id: record.id });
        setDetail({ item, origin, draft });
      });
    },
    [run, hoverDraft, hoverItem, preview.hide],
  );

  const togglePause = () =>
    run(async () => {
      await invokeDesktop("update_settings", { settings: { ...live.current.settings, paused: !live.current.settings.paused } });
      loadStatus();
    });

  const togglePin = () => {
    if (pinRef.current) return;
    pinRef.current = true;
    setPinInFlight(true);
    invokeDesktop<boolean>("set_panel_pinned", { enabled: !live.current.pinned })
      .then(
        (value) => {
          setPinned(value);
          notify(value ? "已保持显示" : "已恢复自动收起");
        },
        (error) => notify(errorText(error), "error"),
      )
      .finally(() => {
        pinRef.current = false;
        setPinInFlight(false);
      });
  };

  const hidePanel = (prefix = "") => {
    invokeDesktop("hide_panel").catch((error) => notify(prefix + errorText(error), "error"));
  };

  const pointerInside = (inside: boolean) => (event: ReactPointerEvent) => {
    if (!isDesktop || event.pointerType === "touch") return;
    invokeDesktop("set_panel_pointer_inside", { inside }).catch((error) => notify(errorText(error), "error"));
  };

  const startDrag = (event: MouseEvent) => {
    if (!isDesktop || live.current.pinned || event.button !== 0 || event.detail > 1) return;
    event.preventDefault();
    preview.hide();
    invokeDesktop("plugin:window|start_dragging", { label: "main" }).catch((error) => notify("无法拖动窗口：" + errorText(error), "error"));
  };

  const openDialog = (kind: ModalKind, element: Element | null) => {
    setDialogOrigins({ open: motion.origin(element), close: motion.origin(settingsButton.current) });
    setSettingsMenuOpen(false);
    setModalKind(kind);
  };

  const openCreateGroup = () => {
    preview.hide(true);
    setSettingsMenuOpen(false);
    setRevealedId(null);
    setDialogOrigins({ open: null, close: null });
    setModalKind("createGroup");
  };

  // ---- settings and groups ----

  const settingsSaved = async () => {
    await loadStatus();
    notify("设置已保存");
  };

  const toggleAutostart = () =>
    run(async () => {
      const value = await invokeDesktop<boolean>("set_autostart", { enabled: !autostartRef.current });
      setAutostart(value === true);
      notify(value === true ? "已开启开机启动" : "已关闭开机启动");
    });

  const groupsChanged = async () => {
    await loadGroups();
    bumpRefresh();
  };

  const groupCreated = (group: Group) => {
    setGroups((listed) => (listed.some((g) => g.id === group.id) ? listed : [...listed, group]));
    setModalKind(null);
    setSearchText("");
    setDeviceFilter(null);
    setFilter(group.id);
    setRevealedId(null);
    notify(`已创建「${group.name}」分组`);
    nextFrame(() => panelRef.current?.querySelector(".filter.active")?.scrollIntoView({ block: "nearest", inline: "nearest" }));
  };

  const retry = () => {
    bumpRefresh();
    // Every load that failed runs again, the status too, so the footer does not stay on "连接中…".
    if (live.current.statusError !== null) loadStatus();
  };

  const selectIndex = (index: number, focusRow: boolean) => {
    const record = live.current.records[index];
    if (!record) return;
    setSelectedId(record.id);
    setRevealedId(null);
    const row = document.getElementById(`item-${record.id}`);
    // The first record brings the list's heading back into view with it.
    if (index === 0) listRef.current?.scrollTo({ top: 0 });
    else row?.scrollIntoView({ block: "nearest" });
    if (focusRow) row?.focus({ preventScroll: true });
  };

  // ---- keyboard ----

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const state = live.current;
    const index = state.selected ? state.records.indexOf(state.selected) : -1;
    const command = keyCommand(
      {
        key: event.key,
        ctrlKey: event.ctrlKey,
        altKey: event.altKey,
        metaKey: event.metaKey,
        shiftKey: event.shiftKey,
        repeat: event.repeat,
        isComposing: event.nativeEvent.isComposing,
      },
      keyOrigin(event.target),
      {
        detailOpen: detail !== null,
        dialogOpen: modalKind !== null,
        settingsMenuOpen,
        deviceMenuOpen,
        previewShown: preview.shown,
        rowRevealed: state.revealedId !== null,
        loading: state.loading,
        listError: state.listError !== null,
        selectedIndex: index,
        count: state.records.length,
        hasNextCursor: nextCursorRef.current !== null,
        searchText: state.searchText,
      },
      () => {
        const firstWrap = listRef.current?.querySelector<HTMLElement>(".swipe-wrap");
        return pageSize(listRef.current ? listRef.current.clientHeight : null, firstWrap ? firstWrap.offsetHeight : null);
      },
    );
    if (!command) return;
    event.preventDefault();
    switch (command.type) {
      case "focusSearch":
        setSettingsMenuOpen(false);
        setDeviceMenuOpen(false);
        preview.hide();
        searchRef.current?.focus();
        searchRef.current?.select();
        break;
      case "smartCopy":
        if (state.selected) smartCopy(state.selected);
        break;
      case "closeDeviceMenu":
        setDeviceMenuOpen(false);
        document.getElementById("deviceFilter")?.focus();
        break;
      case "closePreview":
        preview.hide();
        break;
      case "closeSettingsMenu":
        setSettingsMenuOpen(false);
        settingsButton.current?.focus();
        break;
      case "hideRevealed": {
        const id = state.revealedId;
        setRevealedId(null);
        if (id) document.getElementById(`item-${id}`)?.focus();
        break;
      }
      case "hidePanel":
        hidePanel();
        break;
      case "navigationBlocked":
        preview.hide();
        break;
      case "loadMore":
        preview.hide();
        loadMore(command.focusRow, true);
        break;
      case "select":
        preview.hide();
        selectIndex(command.index, command.focusRow);
        break;
      case "paste":
        if (state.selected) activate(state.selected, "paste");
        break;
      case "openDetail":
        if (state.selected) openDetail(state.selected);
        break;
      case "revealDelete": {
        const id = state.selected?.id;
        if (!id) break;
        setRevealedId(id);
        nextFrame(() => document.getElementById(`delete-${id}`)?.focus());
        break;
      }
    }
  };

  // ---- settings menu ----

  useEffect(() => {
    if (!settingsMenuOpen) return;
    const menu = menuRef.current;
    motion.enter(menu, "menu");
    menu?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
    const press = (event: PointerEvent) => {
      const target = event.target as Node;
      if (menu?.contains(target) || settingsButton.current?.contains(target)) return;
      setSettingsMenuOpen(false);
    };
    document.addEventListener("pointerdown", press, true);
    return () => document.removeEventListener("pointerdown", press, true);
  }, [settingsMenuOpen]);

  const onMenuKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (!["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) return;
    event.preventDefault();
    event.stopPropagation();
    const buttons = [...(menuRef.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? [])];
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const to = { ArrowDown: at + 1, ArrowUp: at < 0 ? -1 : at - 1, Home: 0, End: -1 }[event.key] ?? 0;
    buttons[(to + buttons.length) % buttons.length].focus();
  };

  // A press outside every row wrapper hides the revealed row.
  useEffect(() => {
    if (revealedId === null) return;
    const press = (event: PointerEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest(".swipe-wrap")) setRevealedId(null);
    };
    document.addEventListener("pointerdown", press, true);
    return () => document.removeEventListener("pointerdown", press, true);
  }, [revealedId]);

  // ---- render ----

  const statusLabel = !isDesktop ? "桌面未连接" : status === null ? "连接中…" : settings.paused ? "已暂停" : status.captureState === "error" ? "记录异常" : "记录中";
  const dialogOpen = modalKind !== null || detail !== null;
  const toastNode =
    toast !== "" || undoOffer !== null ? <Toast text={toast} tone={toastTone} counter={toastCounter} hasUndo={undoOffer !== null} busy={busy} undo={undo} /> : null;

  let modal: ReactNode = null;
  if (detail) {
    const item = detail.item;
    modal = (
      <Modal title="内容详情" origin={detail.origin} close={() => setDetail(null)}>
        <DetailView
          key={item.id}
          item={item}
          platform={platform}
          localDevice={status?.device ?? null}
          initialDraft={detail.draft}
          busy={busy}
          onDelete={() => deleteRecord(item)}
          onCopy={(draft) => activate(item, "copy", draft)}
          onPaste={(draft) => activate(item, item.kind === "image" ? "paste" : "paste_plain", draft)}
          notify={notify}
          groupEditor={groups.length > 0 ? <GroupMembership id={item.id} groups={groups} changed={bumpRefresh} /> : null}
        />
        {toastNode}
      </Modal>
    );
  } else if (modalKind === "clearHistory") {
    modal = (
      <Modal title="清理普通历史" compact immediate close={() => setModalKind(null)}>
        <div className="modal-body">
          <p className="group-note">清理全部未收藏的历史记录，收藏和分组内记录会保留。操作后 10 秒内可从提示中撤销。</p>
          <p className="group-note">此操作会清理所有来源和分组中的普通记录，不受当前筛选影响。</p>
        </div>
        <div className="detail-actions">
          <button type="button" disabled={busy} onClick={() => setModalKind(null)}>
            取消
          </button>
          <button type="button" className="danger-secondary" disabled={busy} onClick={clearHistory}>
            确认清理
          </button>
        </div>
        {toastNode}
      </Modal>
    );
  } else if (modalKind) {
    const titles: Record<ModalKind, string> = { createGroup: "创建分组", clearHistory: "清理普通历史", settings: "设置", manageGroups: "管理分组", devices: "已连接设备" };
    const withOrigins = modalKind === "settings" || modalKind === "devices" || modalKind === "manageGroups";
    modal = (
      <Modal
        key={modalKind === "manageGroups" ? "settings" : modalKind}
        title={titles[modalKind]}
        closeLabel={modalKind === "manageGroups" ? "返回设置" : "关闭"}
        origin={withOrigins ? dialogOrigins.open : null}
        closeOrigin={withOrigins ? dialogOrigins.close : null}
        close={() => setModalKind(modalKind === "manageGroups" ? "settings" : null)}
      >
        {modalKind === "devices" ? (
          <DevicesPage devices={devices} settings={settings} platform={platform} notify={notify} saved={loadStatus} />
        ) : modalKind === "settings" || modalKind === "manageGroups" ? (
          <>
            <section className="settings-subpage" hidden={modalKind !== "settings"}>
              <SettingsPage
                key={settingsPageKey(settings)}
                settings={settings}
                status={status}
                saved={settingsSaved}
                notify={notify}
                manageGroups={() => setModalKind("manageGroups")}
                autostart={autostart}
                autostartDisabled={autostart === null || busy}
                toggleAutostart={toggleAutostart}
              />
            </section>
            <section className="settings-subpage" hidden={modalKind !== "manageGroups"}>
              {modalKind === "manageGroups" ? <GroupManager groups={groups} changed={groupsChanged} /> : null}
            </section>
          </>
        ) : modalKind === "createGroup" ? (
          <CreateGroupForm groups={groups} created={groupCreated} />
        ) : (
          <DialogBody />
        )}
        {toastNode}
      </Modal>
    );
  }

  const panelClass = ["panel", `platform-${platform.toLowerCase().replace(/[^a-z0-9]+/g, "-")}`, pinned ? "is-pinned" : ""].filter(Boolean).join(" ");

  return (
    <div ref={panelRef} className={panelClass} onKeyDown={onKeyDown} onPointerEnter={pointerInside(true)} onPointerLeave={pointerInside(false)}>
      <div className="drag-handle" title="按住此处拖动面板" aria-label="拖动面板" onMouseDown={startDrag} />
      <header className="search">
        <Icon name="search" />
        <input
          ref={searchRef}
          id="search"
          type="text"
          aria-label="搜索剪贴板内容、应用或设备"
          placeholder="搜索剪贴板…"
          autoFocus
          autoComplete="off"
          spellCheck={false}
          value={searchText}
          onChange={(event) => setSearchText(event.target.value)}
        />
        <button
          type="button"
          className={pinned ? "icon-button window-pin active" : "icon-button window-pin"}
          aria-label="保持显示"
          aria-pressed={pinned}
          title={pinned ? "取消保持显示，恢复自动收起" : "固定在右下角并保持显示"}
          disabled={!isDesktop || pinInFlight}
          onClick={togglePin}
        >
          <Icon name="pin" />
        </button>
        <button
          type="button"
          className="icon-button window-minimize"
          title="收起到菜单栏，可通过菜单栏或快捷键恢复"
          aria-label="收起到菜单栏"
          disabled={!isDesktop}
          onClick={() => hidePanel("无法最小化：")}
        >
          <Icon name="minus" />
        </button>
        <button type="button" className="icon-button window-close" title="关闭面板（Esc），继续在菜单栏运行" aria-label="关闭面板" onClick={() => hidePanel()}>
          <Icon name="x" />
        </button>
      </header>
      <nav className="filters" aria-label="历史筛选">
        <div className="filter-tabs">
          {[...builtinFilters, ...groups.map((g): [string, string] => [g.id, g.name])].map(([value, label]) => (
            <button
              key={value}
              type="button"
              className={value === filter ? "filter active" : "filter"}
              aria-pressed={value === filter}
              title={label}
              onClick={() => {
                setFilter(value);
                setRevealedId(null);
              }}
            >
              {label}
            </button>
          ))}
        </div>
        <span className="count" title={`已加载 ${records.length} 条`}>
          {total} 条
        </span>
        <button type="button" className="icon-button add-group" title="创建分组" aria-label="创建分组" disabled={!isDesktop || busy} onClick={openCreateGroup}>
          <Icon name="plus" />
        </button>
      </nav>
      {isDesktop && status?.lastError ? (
        <div className="warning" role="status">
          {status.lastError}
        </div>
      ) : null}
      {isDesktop ? (
        <HistoryList
          ref={listRef}
          records={records}
          selectedId={selected?.id ?? null}
          revealedId={revealedId}
          busy={busy}
          loading={loading}
          loadingMore={loadingMore}
          listError={listError}
          hasNextCursor={nextCursor !== null}
          searchText={searchText}
          filter={filter}
          deviceFilter={deviceFilter}
          paused={settings.paused}
          localDevice={status?.device ?? null}
          platform={platform}
          devices={devices}
          deviceMenuOpen={deviceMenuOpen}
          setDeviceMenuOpen={(open) => {
            setDeviceMenuOpen(open);
            setRevealedId(null);
          }}
          changeDevice={(value) => {
            preview.hide();
            setRevealedId(null);
            setDeviceFilter(value);
          }}
          select={setSelectedId}
          reveal={setRevealedId}
          rowClick={(record, event) => {
            setSelectedId(record.id);
            if (live.current.revealedId !== null) {
              setRevealedId(null);
              return;
            }
            if (isPrimaryModifier(event)) smartCopy(record);
            else activate(record, "paste");
          }}
          toggleFavorite={toggleFavorite}
          deleteRecord={deleteRecord}
          loadMore={() => loadMore()}
          retry={retry}
          closePreview={() => preview.hide()}
          previewId={hoverItem?.id ?? null}
          rowEnter={hover.enter}
          rowLeave={hover.leave}
        />
      ) : (
        <section className="list" aria-label="剪贴板历史">
          <Fallback />
        </section>
      )}
      {hoverItem && !dialogOpen ? (
        <PreviewCard
          item={hoverItem}
          cardRef={hover.card}
          draft={hoverDraft?.id === hoverItem.id ? hoverDraft.text : hoverItem.text}
          setDraft={(text) => setHoverDraft({ id: hoverItem.id, text })}
          localDevice={status?.device ?? null}
          platform={platform}
          busy={busy}
          enterCard={hover.enterCard}
          leaveCard={hover.leaveCard}
          openDetail={() => openDetail(hoverItem)}
          copy={() => activate(hoverItem, "copy", hoverItem.kind === "image" ? null : hoverDraft?.id === hoverItem.id ? hoverDraft.text : null)}
          notify={notify}
        />
      ) : null}
      <footer className="footer">
        <div className="brand" title="按住拖动面板" onMouseDown={startDrag}>
          <Icon name="clipboard" />
          <span>{PRODUCT_NAME}</span>
        </div>
        <button type="button" className={settings.paused ? "status paused" : "status"} disabled={!isDesktop || status === null || busy} onClick={togglePause}>
          <span className="dot" />
          <span>{statusLabel}</span>
        </button>
        <span className="divider" />
        <button
          type="button"
          className="preview-button"
          disabled={selected === null || loading || listError !== null || busy}
          onClick={() => selected && openDetail(selected)}
        >
          详情 <kbd>space</kbd>
        </button>
        <button type="button" className="icon-button undo-control" aria-label="撤销上次删除" title="撤销上次删除" disabled={undoOffer === null || busy} onClick={undo}>
          <Icon name="undo-2" />
        </button>
        <button
          ref={settingsButton}
          id="settings"
          type="button"
          className="icon-button"
          aria-label="设置"
          aria-expanded={settingsMenuOpen}
          onClick={() => {
            preview.hide();
            setRevealedId(null);
            setSettingsMenuOpen((open) => !open);
          }}
        >
          <Icon name="settings" />
        </button>
      </footer>
      {settingsMenuOpen && (
        <div ref={menuRef} className="menu" role="menu" aria-label="设置菜单" onKeyDown={onMenuKey}>
          <button type="button" role="menuitem" onClick={(event) => openDialog("devices", event.currentTarget)}>
            <span className="menu-icon">
              <Icon name="monitor" />
            </span>
            <span>查看已连接设备</span>
          </button>
          <button type="button" role="menuitem" onClick={(event) => openDialog("settings", event.currentTarget)}>
            <span className="menu-icon">
              <Icon name="settings" />
            </span>
            <span>设置</span>
          </button>
          <div className="menu-divider" aria-hidden="true" />
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setSettingsMenuOpen(false);
              setModalKind("clearHistory");
            }}
          >
            <span className="menu-icon">
              <Icon name="trash" />
            </span>
            <span>清理普通历史</span>
          </button>
          <div className="menu-foot">当前版本 v{VERSION}</div>
        </div>
      )}
      {modal}
      {!dialogOpen && toastNode ? createPortal(toastNode, document.body) : null}
    </div>
  );
}
