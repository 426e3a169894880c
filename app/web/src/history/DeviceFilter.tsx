import { useEffect, useRef, type KeyboardEvent } from "react";
import { guessDeviceKind } from "../devices/devices";
import { Icon } from "../ui/Icon";
import { useOutsidePress } from "../ui/useOutsidePress";
import type { SourceDevice } from "../host/types";

export interface DeviceFilterProps {
  devices: SourceDevice[];
  value: string | null;
  open: boolean;
  setOpen: (open: boolean) => void;
  changed: (value: string | null) => void;
}

interface Option {
  value: string | null;
  name: string;
  count: number;
  isLocal: boolean;
}

export function DeviceFilter({ devices, value, open, setOpen, changed }: DeviceFilterProps) {
  const box = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const options: Option[] = [
    { value: null, name: "全部设备", count: devices.reduce((sum, d) => sum + d.count, 0), isLocal: false },
    ...devices.map((d) => ({ value: d.name, name: d.name, count: d.count, isLocal: d.isLocal })),
  ];

  useEffect(() => {
    if (!open || !menu.current) return;
    const buttons = [...menu.current.querySelectorAll<HTMLButtonElement>(".device-filter-option")];
    (buttons.find((b) => b.getAttribute("aria-checked") === "true") ?? buttons[0])?.focus();
  }, [open]);
  useOutsidePress(open, [box], () => setOpen(false));

  const closeToTrigger = () => {
    setOpen(false);
    trigger.current?.focus();
  };

  const onMenuKey = (event: KeyboardEvent<HTMLDivElement>) => {
    // Keys inside the menu stay in the menu.
    event.stopPropagation();
    const buttons = [...(menu.current?.querySelectorAll<HTMLButtonElement>(".device-filter-option") ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const move = (index: number) => {
      event.preventDefault();
      buttons[(index + buttons.length) % buttons.length]?.focus();
    };
    switch (event.key) {
      case "Tab":
        setOpen(false);
        trigger.current?.focus();
        break;
      case "Escape":
        event.preventDefault();
        closeToTrigger();
        break;
      case "ArrowDown":
        move(at + 1);
        break;
      case "ArrowUp":
        move(at < 0 ? -1 : at - 1);
        break;
      case "Home":
        move(0);
        break;
      case "End":
        move(-1);
        break;
    }
  };

  return (
    <div className="source-filter" ref={box}>
      <button
        ref={trigger}
        id="deviceFilter"
        type="button"
        className="device-filter-trigger"
        aria-label="来源设备筛选"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        onKeyDown={(event) => {
          if (event.key !== "ArrowDown") return;
          event.preventDefault();
          event.stopPropagation();
          setOpen(true);
        }}
      >
        <Icon name={value === null ? "monitor" : guessDeviceKind(value)} />
        <span className="device-filter-value">{value ?? "全部设备"}</span>
        <span className="filter-chevron" aria-hidden="true">
          ⌄
        </span>
      </button>
      <div
        ref={menu}
        className="device-filter-menu"
        role="menu"
        aria-label="来源设备"
        hidden={!open}
        onKeyDown={onMenuKey}
      >
        {options.map((option) => (
          <button
            key={option.value ?? "\u0000all"}
            type="button"
            className={option.value === value ? "device-filter-option active" : "device-filter-option"}
            role="menuitemradio"
            aria-checked={option.value === value}
            onClick={() => {
              changed(option.value);
              closeToTrigger();
            }}
          >
            <span className="device-option-icon">
              <Icon name={option.value === null ? "monitor" : guessDeviceKind(option.value)} />
            </span>
            <span className="device-option-name">{option.name}</span>
            {option.isLocal && <span className="device-local-badge">本机</span>}
            <span className="device-option-count">{option.count}</span>
          </button>
        ))}
      </div>
    </div>
  );
}
