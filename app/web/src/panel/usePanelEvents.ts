import { useEffect, useRef } from "react";
import { isDesktop, listenPayload, type Unlisten } from "../host/bridge";

export const panelEvents = [
  "ocr_changed",
  "history_changed",
  "groups_changed",
  "settings_changed",
  "capture_status_changed",
  "panel_shown",
  "panel_hidden",
  "cloud_content_skipped",
  "panel_geometry_changed",
] as const;

export type PanelEvent = (typeof panelEvents)[number];
export type PanelHandlers = Record<PanelEvent, (payload: unknown) => void>;

// Subscribes to every panel event for the panel's lifetime. The handlers are those of the latest
// render; `heard` runs once every subscription stands, `failed` if one could not be made.
export function usePanelEvents(handlers: PanelHandlers, heard: () => void, failed: (error: unknown) => void): void {
  const latest = useRef({ handlers, heard, failed });
  latest.current = { handlers, heard, failed };
  useEffect(() => {
    if (!isDesktop) return;
    let disposed = false;
    const unlistens: Unlisten[] = [];
    const listen = (event: PanelEvent) =>
      listenPayload(event, (payload) => {
        if (!disposed) latest.current.handlers[event](payload);
      }).then((unlisten) => {
        if (disposed) unlisten();
        else unlistens.push(unlisten);
      });
    Promise.all(panelEvents.map(listen)).then(
      () => {
        if (!disposed) latest.current.heard();
      },
      (error) => {
        if (!disposed) latest.current.failed(error);
      },
    );
    return () => {
      disposed = true;
      for (const unlisten of unlistens.splice(0)) unlisten();
    };
  }, []);
}
