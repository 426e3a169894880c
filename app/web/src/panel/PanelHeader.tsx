import type { RefObject } from "react";
import { isDesktop } from "../host/bridge";
import { Icon } from "../ui/Icon";

export interface PanelHeaderProps {
  searchRef: RefObject<HTMLInputElement | null>;
  searchText: string;
  setSearchText: (text: string) => void;
  pinned: boolean;
  pinInFlight: boolean;
  togglePin: () => void;
  hidePanel: (prefix?: string) => void;
}

// The search field and the window's own buttons.
export function PanelHeader({
  searchRef,
  searchText,
  setSearchText,
  pinned,
  pinInFlight,
  togglePin,
  hidePanel,
}: PanelHeaderProps) {
  return (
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
      <button
        type="button"
        className="icon-button window-close"
        title="关闭面板（Esc），继续在菜单栏运行"
        aria-label="关闭面板"
        onClick={() => hidePanel()}
      >
        <Icon name="x" />
      </button>
    </header>
  );
}
