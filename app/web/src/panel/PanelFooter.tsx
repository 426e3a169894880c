import type { MouseEvent, RefObject } from "react";
import { isDesktop } from "../host/bridge";
import { PRODUCT_NAME } from "../host/config";
import type { RuntimeStatus } from "../host/types";
import { Icon } from "../ui/Icon";

export interface PanelFooterProps {
  status: RuntimeStatus | null;
  paused: boolean;
  busy: boolean;
  detailDisabled: boolean;
  canUndo: boolean;
  settingsOpen: boolean;
  settingsButton: RefObject<HTMLButtonElement | null>;
  startDrag: (event: MouseEvent) => void;
  togglePause: () => void;
  openDetail: () => void;
  undo: () => void;
  toggleSettings: () => void;
}

// The brand (a drag handle too), the capture switch, and the detail, undo and settings buttons.
export function PanelFooter(props: PanelFooterProps) {
  const { status, paused, busy } = props;
  const statusLabel = !isDesktop
    ? "桌面未连接"
    : status === null
      ? "连接中…"
      : paused
        ? "已暂停"
        : status.captureState === "error"
          ? "记录异常"
          : "记录中";
  return (
    <footer className="footer">
      <div className="brand" title="按住拖动面板" onMouseDown={props.startDrag}>
        <Icon name="clipboard" />
        <span>{PRODUCT_NAME}</span>
      </div>
      <button
        type="button"
        className={paused ? "status paused" : "status"}
        disabled={!isDesktop || status === null || busy}
        onClick={props.togglePause}
      >
        <span className="dot" />
        <span>{statusLabel}</span>
      </button>
      <span className="divider" />
      <button
        type="button"
        className="preview-button"
        disabled={props.detailDisabled || busy}
        onClick={props.openDetail}
      >
        详情 <kbd>space</kbd>
      </button>
      <button
        type="button"
        className="icon-button undo-control"
        aria-label="撤销上次删除"
        title="撤销上次删除"
        disabled={!props.canUndo || busy}
        onClick={props.undo}
      >
        <Icon name="undo-2" />
      </button>
      <button
        ref={props.settingsButton}
        id="settings"
        type="button"
        className="icon-button"
        aria-label="设置"
        aria-expanded={props.settingsOpen}
        onClick={props.toggleSettings}
      >
        <Icon name="settings" />
      </button>
    </footer>
  );
}
