import { useEffect, useRef, type KeyboardEvent, type RefObject } from "react";
import { VERSION } from "../host/config";
import { motion } from "../motion/motion";
import { Icon } from "../ui/Icon";
import { useOutsidePress } from "../ui/useOutsidePress";
import type { DialogKind } from "./surfaces";

export interface SettingsMenuProps {
  // The button that opens the menu; a press on it is its own toggle, not an outside press.
  opener: RefObject<HTMLButtonElement | null>;
  close: () => void;
  openDialog: (dialog: DialogKind, element: Element | null) => void;
  askClear: () => void;
}

// The footer's menu: shown while mounted, closed by a press outside it or its opener.
export function SettingsMenu({ opener, close, openDialog, askClear }: SettingsMenuProps) {
  const menuRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const menu = menuRef.current;
    motion.enter(menu, "menu");
    menu?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
  }, []);
  useOutsidePress(true, [menuRef, opener], close);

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

  return (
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
      <button type="button" role="menuitem" onClick={askClear}>
        <span className="menu-icon">
          <Icon name="trash" />
        </span>
        <span>清理普通历史</span>
      </button>
      <div className="menu-foot">当前版本 v{VERSION}</div>
    </div>
  );
}
