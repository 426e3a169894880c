import { useCallback, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useDevices } from "../devices/useDevices";
import { useGroups } from "../groups/useGroups";
import { errorText, isDesktop } from "../host/bridge";
import { setClockShown } from "../host/clock";
import { DEFAULT_PLATFORM } from "../host/config";
import { setPanelShown } from "../host/rest";
import type { Group, OcrChanged } from "../host/types";
import { PreviewCard } from "../preview/PreviewCard";
import { useHoverPreview } from "../preview/useHoverPreview";
import { Toast } from "../ui/Toast";
import { useOutsidePress } from "../ui/useOutsidePress";
import { useToast } from "../ui/useToast";
import { FilterBar } from "./FilterBar";
import { PanelDialog } from "./PanelDialog";
import { PanelFooter } from "./PanelFooter";
import { PanelHeader } from "./PanelHeader";
import { PanelList } from "./PanelList";
import { panelKeyDown } from "./panelKeys";
import { SettingsMenu } from "./SettingsMenu";
import { useSurfaces } from "./surfaces";
import { nextFrame, useHistoryPage } from "./useHistoryPage";
import { usePanelActions } from "./usePanelActions";
import { usePanelEvents, type PanelHandlers } from "./usePanelEvents";
import { usePanelFocus } from "./usePanelFocus";
import { usePanelPin } from "./usePanelPin";
import { useRowMotion } from "./useRowMotion";
import { useRuntime } from "./useRuntime";
import { useUndoOffer } from "./useUndoOffer";

// The panel: the hooks hold its state, one concern each, and this puts their parts together.
export function PanelApp() {
  const panelRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLElement>(null);
  const settingsButton = useRef<HTMLButtonElement>(null);

  const { toast, notify } = useToast();
  // The first page and the devices are read once the panel's events are heard (or can't be).
  const [subscribed, setSubscribed] = useState(!isDesktop);
  const history = useHistoryPage(notify, () => hover.hide(), subscribed);
  const devices = useDevices(history.refreshCount, notify, subscribed);
  const pin = usePanelPin(notify);
  const runtime = useRuntime();
  // A group filter whose group is gone falls back to the whole history.
  const dropGoneGroup = useCallback(
    (groups: Group[]) =>
      history.setFilter((current) =>
        current.startsWith("group-") && !groups.some((g) => g.id === current) ? "all" : current,
      ),
    [history.setFilter],
  );
  const groups = useGroups(notify, dropGoneGroup);
  const undoOffer = useUndoOffer();
  const surfaces = useSurfaces();
  const { surface, revealedId } = surfaces;
  const rows = useRowMotion(history.records);
  const listError = history.error ?? runtime.error;
  const platform = runtime.status?.platform ?? DEFAULT_PLATFORM;

  // The hover card: closed whenever another surface or a reload takes over the list.
  const hover = useHoverPreview(surface.kind !== "none" || history.loading, notify);
  const hoverItem = hover.item;
  // The card's one-time edit, reset whenever the card shows another record.
  const [hoverDraft, setHoverDraft] = useState<{ id: string; text: string } | null>(null);
  if ((hoverItem?.id ?? null) !== (hoverDraft?.id ?? null))
    setHoverDraft(hoverItem ? { id: hoverItem.id, text: hoverItem.text } : null);

  const actions = usePanelActions({
    notify,
    history,
    surfaces,
    undoOffer,
    groups,
    runtime,
    rows,
    hover,
    hoverDraft,
    panelRef,
    listRef,
    settingsButton,
    pinned: pin.pinned,
  });
  const { busy } = actions;

  const focus = usePanelFocus(panelRef, listRef, searchRef);

  const handlers: PanelHandlers = {
    history_changed: () => history.refresh(),
    groups_changed: () => {
      groups.load();
      history.refresh();
    },
    settings_changed: () => runtime.load(),
    capture_status_changed: () => runtime.load(),
    panel_shown: () => {
      setClockShown(true);
      setPanelShown(true);
      surfaces.close("deviceMenu", "revealed");
      hover.hide();
      history.refresh();
      runtime.load();
      groups.load();
      nextFrame(focus.restore);
    },
    // A moved or resized panel window leaves the card beside nothing.
    panel_geometry_changed: () => hover.hide(),
    panel_hidden: () => {
      setClockShown(false);
      setPanelShown(false);
      focus.remember();
      surfaces.close("deviceMenu", "settingsMenu", "revealed");
      hover.hide();
    },
    cloud_content_skipped: () => notify("已跳过超过 5 MiB 自动接收上限的内容", "warning"),
    ocr_changed: (payload) => {
      const { id, title } = (payload ?? {}) as Partial<OcrChanged>;
      history.ocrChanged(id, title);
    },
  };
  // Once every panel event is heard, the first page and the side data are loaded; a failed
  // subscription shows as the status error.
  usePanelEvents(
    handlers,
    () => {
      setSubscribed(true);
      runtime.load();
      groups.load();
    },
    (error) => {
      runtime.setError(errorText(error));
      setSubscribed(true);
    },
  );

  // A press outside every row wrapper hides the revealed row.
  useOutsidePress(revealedId !== null, [".swipe-wrap"], () => surfaces.close("revealed"));

  const dialogOpen = surface.kind === "dialog" || surface.kind === "detail";
  const toastNode =
    toast.text !== "" || undoOffer.offer !== null ? (
      <Toast
        text={toast.text}
        tone={toast.tone}
        counter={toast.counter}
        hasUndo={undoOffer.offer !== null}
        busy={busy}
        undo={actions.undo}
      />
    ) : null;
  const { selected, records, loading } = history;
  const panelClass = [
    "panel",
    `platform-${platform.toLowerCase().replace(/[^a-z0-9]+/g, "-")}`,
    pin.pinned ? "is-pinned" : "",
  ]
    .filter(Boolean)
    .join(" ");

  return (
    <div
      ref={panelRef}
      className={panelClass}
      onKeyDown={(event) =>
        panelKeyDown(event, { history, listError, surfaces, hover, actions, listRef, searchRef, settingsButton })
      }
      onPointerEnter={actions.pointerInside(true)}
      onPointerLeave={actions.pointerInside(false)}
    >
      <div className="drag-handle" title="按住此处拖动面板" aria-label="拖动面板" onMouseDown={actions.startDrag} />
      <PanelHeader
        searchRef={searchRef}
        searchText={history.searchText}
        setSearchText={history.setSearchText}
        pinned={pin.pinned}
        pinInFlight={pin.inFlight}
        togglePin={pin.toggle}
        hidePanel={actions.hidePanel}
      />
      <FilterBar
        groups={groups.groups}
        filter={history.filter}
        choose={(value) => {
          history.setFilter(value);
          surfaces.close("revealed");
        }}
        loaded={records.length}
        total={history.total}
        busy={busy}
        createGroup={actions.openCreateGroup}
      />
      {isDesktop && runtime.status?.lastError ? (
        <div className="warning" role="status">
          {runtime.status.lastError}
        </div>
      ) : null}
      <PanelList
        listRef={listRef}
        history={history}
        runtime={runtime}
        devices={devices}
        surfaces={surfaces}
        hover={hover}
        actions={actions}
        listError={listError}
        platform={platform}
      />
      {hoverItem && !dialogOpen ? (
        <PreviewCard
          item={hoverItem}
          cardRef={hover.card}
          draft={hoverDraft?.id === hoverItem.id ? hoverDraft.text : hoverItem.text}
          setDraft={(text) => setHoverDraft({ id: hoverItem.id, text })}
          localDevice={runtime.status?.device ?? null}
          platform={platform}
          busy={busy}
          enterCard={hover.enterCard}
          leaveCard={hover.leaveCard}
          openDetail={() => actions.openDetail(hoverItem)}
          copy={() =>
            actions.activate(
              hoverItem,
              "copy",
              hoverItem.kind === "image" ? null : hoverDraft?.id === hoverItem.id ? hoverDraft.text : null,
            )
          }
          notify={notify}
        />
      ) : null}
      <PanelFooter
        status={runtime.status}
        paused={runtime.settings.paused}
        busy={busy}
        detailDisabled={selected === null || loading || listError !== null}
        canUndo={undoOffer.offer !== null}
        settingsOpen={surface.kind === "settingsMenu"}
        settingsButton={settingsButton}
        startDrag={actions.startDrag}
        togglePause={actions.togglePause}
        openDetail={() => selected && actions.openDetail(selected)}
        undo={actions.undo}
        toggleSettings={() => {
          hover.hide();
          surfaces.toggle("settingsMenu");
        }}
      />
      {surface.kind === "settingsMenu" && (
        <SettingsMenu
          opener={settingsButton}
          close={() => surfaces.close("settingsMenu")}
          openDialog={actions.openDialog}
          askClear={() => surfaces.openDialog("clearHistory")}
        />
      )}
      <PanelDialog
        surfaces={surfaces}
        actions={actions}
        groups={groups.groups}
        devices={devices}
        settings={runtime.settings}
        status={runtime.status}
        autostart={runtime.autostart}
        platform={platform}
        notify={notify}
        loadStatus={runtime.load}
        refreshHistory={history.refresh}
        toast={toastNode}
      />
      {!dialogOpen && toastNode ? createPortal(toastNode, document.body) : null}
    </div>
  );
}
