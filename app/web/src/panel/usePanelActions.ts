import { useRef, useState, type MouseEvent, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import type { useGroups } from "../groups/useGroups";
import { errorText, invokeDesktop, isDesktop } from "../host/bridge";
import type { ClearResult, ClipboardItem, Group } from "../host/types";
import { motion } from "../motion/motion";
import { recognizeShared } from "../preview/ocrRequests";
import type { HoverPreview } from "../preview/useHoverPreview";
import { smartExtract } from "../history/smartCopy";
import type { Notify } from "../ui/Toast";
import type { DialogKind, Surfaces } from "./surfaces";
import { nextFrame, type HistoryPageState } from "./useHistoryPage";
import type { useRowMotion } from "./useRowMotion";
import type { useRuntime } from "./useRuntime";
import type { useUndoOffer } from "./useUndoOffer";

const UNDO_MS = 10_000;
const NOT_PASTED = "未自动粘贴：";

export type Activation = "paste" | "paste_plain" | "copy" | "copy_text";

export interface PanelParts {
  notify: Notify;
  history: HistoryPageState;
  surfaces: Surfaces;
  undoOffer: ReturnType<typeof useUndoOffer>;
  groups: ReturnType<typeof useGroups>;
  runtime: ReturnType<typeof useRuntime>;
  rows: ReturnType<typeof useRowMotion>;
  hover: HoverPreview;
  // The card's one-time edit, carried into the detail view when the card opens it.
  hoverDraft: { id: string; text: string } | null;
  panelRef: RefObject<HTMLDivElement | null>;
  listRef: RefObject<HTMLElement | null>;
  settingsButton: RefObject<HTMLButtonElement | null>;
  pinned: boolean;
}

// What the user can do from the panel. One action runs at a time: a second start while one runs
// is dropped, not queued.
export function usePanelActions(parts: PanelParts) {
  const { notify, history, surfaces, undoOffer, groups, runtime, rows, hover, hoverDraft } = parts;
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const listBlocked = history.loading || (history.error ?? runtime.error) !== null;

  const run = (action: () => Promise<void>) => {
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
  };

  const activate = (record: ClipboardItem, action: Activation, draft: string | null = null) => {
    if (listBlocked) return;
    hover.hide();
    run(async () => {
      const message = String(await invokeDesktop<string>("activate_item", { id: record.id, action, draft }));
      // The record was written but not pasted: the back end says so in a successful answer.
      notify(message, message.startsWith(NOT_PASTED) ? "warning" : "success");
    });
  };

  const smartCopy = (record: ClipboardItem) => {
    if (listBlocked) return;
    hover.hide();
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
  };

  const deleteRecord = (record: ClipboardItem) =>
    run(async () => {
      await invokeDesktop("delete_item", { id: record.id });
      rows.capture("delete");
      history.setRecords((rs) => rs.filter((r) => r.id !== record.id));
      undoOffer.setOffer({ id: record.id, until: Date.now() + UNDO_MS, batch: false });
      surfaces.close("detail", "revealed");
      hover.hide();
      notify("已删除，可在 10 秒内撤销");
      history.refresh();
    });

  const clearHistory = () =>
    run(async () => {
      const result = await invokeDesktop<ClearResult>("clear_history");
      rows.capture("delete");
      surfaces.close("dialog", "revealed");
      history.refresh();
      if (result.count > 0) undoOffer.setOffer({ id: result.token, until: result.expiresAt, batch: true });
      if (result.count > 0) notify(`已清理 ${result.count} 条记录，10 秒内可撤销`);
      else notify("没有需要清理的普通记录", "info");
    });

  const undo = () => {
    const offer = undoOffer.offer;
    if (!offer) return;
    surfaces.close("settingsMenu");
    run(async () => {
      if (offer.batch) await invokeDesktop("undo_clear_history", { token: offer.id });
      else await invokeDesktop("undo_delete", { id: offer.id });
      rows.capture("undo");
      undoOffer.setOffer(null);
      notify("已恢复记录");
      history.refresh();
    });
  };

  const toggleFavorite = (record: ClipboardItem, button: HTMLButtonElement) => {
    const source = motion.starSource(button);
    run(async () => {
      await invokeDesktop("set_favorite", { id: record.id, value: !record.favorite });
      notify(record.favorite ? "已取消收藏" : "已收藏");
      rows.capture("favorite");
      rows.star(record.id, !record.favorite, source);
      history.favoriteToggled(record.id);
    });
  };

  const openDetail = (record: ClipboardItem) => {
    const draft = hoverDraft?.id === record.id ? hoverDraft.text : null;
    const card = hover.item ? document.querySelector(".quicklook") : null;
    const origin = motion.origin(card ?? document.getElementById(`item-${record.id}`));
    surfaces.close("settingsMenu");
    hover.hide(true);
    run(async () => {
      surfaces.close("revealed");
      const item = await invokeDesktop<ClipboardItem>("get_item", { id: record.id });
      surfaces.open({ kind: "detail", item, origin, draft });
    });
  };

  const togglePause = () =>
    run(async () => {
      await invokeDesktop("update_settings", { settings: { ...runtime.settings, paused: !runtime.settings.paused } });
      runtime.load();
    });

  const toggleAutostart = () =>
    run(async () => {
      const value = await invokeDesktop<boolean>("set_autostart", { enabled: !runtime.autostart });
      runtime.setAutostart(value === true);
      notify(value === true ? "已开启开机启动" : "已关闭开机启动");
    });

  const hidePanel = (prefix = "") => {
    invokeDesktop("hide_panel").catch((error) => notify(prefix + errorText(error), "error"));
  };

  const pointerInside = (inside: boolean) => (event: ReactPointerEvent) => {
    if (!isDesktop || event.pointerType === "touch") return;
    invokeDesktop("set_panel_pointer_inside", { inside }).catch((error) => notify(errorText(error), "error"));
  };

  const startDrag = (event: MouseEvent) => {
    if (!isDesktop || parts.pinned || event.button !== 0 || event.detail > 1) return;
    event.preventDefault();
    hover.hide();
    invokeDesktop("plugin:window|start_dragging", { label: "main" }).catch((error) =>
      notify("无法拖动窗口：" + errorText(error), "error"),
    );
  };

  const openDialog = (dialog: DialogKind, element: Element | null) =>
    surfaces.openDialog(dialog, { open: motion.origin(element), close: motion.origin(parts.settingsButton.current) });

  const openCreateGroup = () => {
    hover.hide(true);
    surfaces.openDialog("createGroup", { open: null, close: null });
  };

  const settingsSaved = async () => {
    await runtime.load();
    notify("设置已保存");
  };

  const groupsChanged = async () => {
    await groups.load();
    history.refresh();
  };

  const groupCreated = (group: Group) => {
    groups.added(group);
    surfaces.close("dialog", "revealed");
    history.setSearchText("");
    history.setDeviceFilter(null);
    history.setFilter(group.id);
    notify(`已创建「${group.name}」分组`);
    nextFrame(() =>
      parts.panelRef.current?.querySelector(".filter.active")?.scrollIntoView({ block: "nearest", inline: "nearest" }),
    );
  };

  const retry = () => {
    history.refresh();
    // Every load that failed runs again, the status too, so the footer does not stay on "连接中…".
    if (runtime.error !== null) runtime.load();
  };

  const selectIndex = (index: number, focusRow: boolean) => {
    const record = history.records[index];
    if (!record) return;
    history.setSelectedId(record.id);
    surfaces.close("revealed");
    const row = document.getElementById(`item-${record.id}`);
    // The first record brings the list's heading back into view with it.
    if (index === 0) parts.listRef.current?.scrollTo({ top: 0 });
    else row?.scrollIntoView({ block: "nearest" });
    if (focusRow) row?.focus({ preventScroll: true });
  };

  return {
    busy,
    activate,
    smartCopy,
    deleteRecord,
    clearHistory,
    undo,
    toggleFavorite,
    openDetail,
    togglePause,
    toggleAutostart,
    hidePanel,
    pointerInside,
    startDrag,
    openDialog,
    openCreateGroup,
    settingsSaved,
    groupsChanged,
    groupCreated,
    retry,
    selectIndex,
  };
}

export type PanelActions = ReturnType<typeof usePanelActions>;
