import type { RefObject } from "react";
import { HistoryList } from "../history/HistoryList";
import { isDesktop } from "../host/bridge";
import type { SourceDevice } from "../host/types";
import type { HoverPreview } from "../preview/useHoverPreview";
import { Fallback } from "./Fallback";
import { isPrimaryModifier } from "./keyboard";
import type { Surfaces } from "./surfaces";
import type { PanelActions } from "./usePanelActions";
import type { HistoryPageState } from "./useHistoryPage";
import type { RuntimeState } from "./useRuntime";

interface PanelListProps {
  listRef: RefObject<HTMLElement | null>;
  history: HistoryPageState;
  runtime: RuntimeState;
  devices: SourceDevice[];
  surfaces: Surfaces;
  hover: HoverPreview;
  actions: PanelActions;
  listError: string | null;
  platform: string;
}

// The history list as the panel wires it: a click pastes, a primary-modifier click copies smartly,
// and a revealed row is closed first. Outside the desktop the page shows its fallback instead.
export function PanelList({
  listRef,
  history,
  runtime,
  devices,
  surfaces,
  hover,
  actions,
  listError,
  platform,
}: PanelListProps) {
  if (!isDesktop) {
    return (
      <section className="list" aria-label="剪贴板历史">
        <Fallback />
      </section>
    );
  }
  const { surface, revealedId } = surfaces;
  const { selected, records, loading } = history;
  return (
    <HistoryList
      ref={listRef}
      records={records}
      selectedId={selected?.id ?? null}
      revealedId={revealedId}
      busy={actions.busy}
      loading={loading}
      loadingMore={history.loadingMore}
      listError={listError}
      hasNextCursor={history.nextCursor !== null}
      searchText={history.searchText}
      filter={history.filter}
      deviceFilter={history.deviceFilter}
      paused={runtime.settings.paused}
      localDevice={runtime.status?.device ?? null}
      platform={platform}
      devices={devices}
      deviceMenuOpen={surface.kind === "deviceMenu"}
      setDeviceMenuOpen={(open) =>
        open ? surfaces.open({ kind: "deviceMenu" }) : surfaces.close("deviceMenu", "revealed")
      }
      changeDevice={(value) => {
        hover.hide();
        surfaces.close("revealed");
        history.setDeviceFilter(value);
      }}
      select={history.setSelectedId}
      reveal={(id) => (id === null ? surfaces.close("revealed") : surfaces.open({ kind: "revealed", id }))}
      rowClick={(record, event) => {
        history.setSelectedId(record.id);
        if (revealedId !== null) {
          surfaces.close("revealed");
          return;
        }
        if (isPrimaryModifier(event)) actions.smartCopy(record);
        else actions.activate(record, "paste");
      }}
      toggleFavorite={actions.toggleFavorite}
      deleteRecord={actions.deleteRecord}
      loadMore={() => history.loadMore()}
      retry={actions.retry}
      closePreview={() => hover.hide()}
      previewId={hover.item?.id ?? null}
      rowEnter={hover.enter}
      rowLeave={hover.leave}
    />
  );
}
