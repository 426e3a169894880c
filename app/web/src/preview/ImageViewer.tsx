// The full-size, zoomable view of an image record, lying over the detail view inside its dialog.
import { useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { Icon } from "../ui/Icon";
import { ImagePreview } from "./ImagePreview";
import { MAX_ZOOM, MIN_ZOOM, sliderZoom, stepZoom, zoomPercent } from "./imageMath";
import type { ClipboardItem } from "../host/types";

const focusable = "button:not(:disabled), input:not(:disabled)";

export function ImageViewer({ item, close }: { item: ClipboardItem; close: () => void }) {
  const [zoom, setZoom] = useState(MIN_ZOOM);
  const root = useRef<HTMLDivElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);

  // Everything else in the dialog goes inert while the viewer is open, and comes back as it was.
  useLayoutEffect(() => {
    const viewer = root.current;
    const before = document.activeElement as HTMLElement | null;
    const siblings = viewer?.parentElement
      ? [...viewer.parentElement.children].filter((el): el is HTMLElement => el !== viewer && el instanceof HTMLElement)
      : [];
    const previous = siblings.map((el) => el.inert);
    for (const el of siblings) el.inert = true;
    closeButton.current?.focus();
    return () => {
      siblings.forEach((el, i) => (el.inert = previous[i]));
      if (before && before.isConnected) before.focus();
    };
  }, []);

  const step = (by: number) => setZoom((z) => stepZoom(z, by));

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close();
      return;
    }
    if (event.key === "+" || event.key === "=" || event.key === "-" || event.key === "0") {
      event.preventDefault();
      if (event.key === "0") setZoom(MIN_ZOOM);
      else step(event.key === "-" ? -0.25 : 0.25);
      return;
    }
    if (event.key === "Tab") {
      event.preventDefault();
      event.stopPropagation();
      const items = [...(root.current?.querySelectorAll<HTMLElement>(focusable) ?? [])];
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey
        ? at <= 0
          ? items.length - 1
          : at - 1
        : at < 0 || at === items.length - 1
          ? 0
          : at + 1;
      items[next].focus();
    }
  };

  const percent = zoomPercent(zoom);
  return (
    // Focusable itself, so a press on the image keeps the keys inside the viewer.
    <div
      ref={root}
      className="image-viewer"
      role="dialog"
      aria-modal="true"
      aria-label="图片查看"
      tabIndex={-1}
      onKeyDown={onKeyDown}
    >
      <div className="image-viewer-toolbar">
        <strong>图片查看</strong>
        <button
          type="button"
          className="icon-button"
          aria-label="缩小图片"
          title="缩小图片"
          disabled={zoom <= MIN_ZOOM}
          onClick={() => step(-0.25)}
        >
          <Icon name="minus" />
        </button>
        <span aria-live="polite">{percent}%</span>
        <button
          type="button"
          className="icon-button"
          aria-label="放大图片"
          title="放大图片"
          disabled={zoom >= MAX_ZOOM}
          onClick={() => step(0.25)}
        >
          <Icon name="plus" />
        </button>
        <button type="button" onClick={() => setZoom(MIN_ZOOM)}>
          适应窗口
        </button>
        <button
          ref={closeButton}
          type="button"
          className="icon-button"
          aria-label="关闭图片查看"
          title="关闭图片查看"
          onClick={close}
        >
          <Icon name="x" />
        </button>
      </div>
      <input
        className="image-zoom-range"
        type="range"
        aria-label="图片缩放比例"
        min={100}
        max={800}
        step={1}
        value={percent}
        onChange={(event) => setZoom(sliderZoom(Number(event.target.value)))}
      />
      <ImagePreview item={item} thumbnail={false} zoom={zoom} onZoom={setZoom} />
      <p className="image-viewer-hint">100% 为适应窗口 · 滚轮缩放 · 按住图片拖动 · Esc 返回详情</p>
    </div>
  );
}
