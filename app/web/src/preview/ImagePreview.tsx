// A record's stored PNG, fetched as bytes and shown through a short-lived object URL: a fixed box in
// the card and the detail view, or the zoomable, pannable viewport of the image viewer.
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type PointerEvent,
  type ReactNode,
} from "react";
import { invokeDesktop } from "../host/bridge";
import { anchoredScroll, boxHeight, boxSide, fitImage, imageOffset, wheelPixels, wheelZoom } from "./imageMath";
import { sizeLabel } from "./recordLabels";
import type { ClipboardItem } from "../host/types";

export const REVOKE_AFTER_MS = 1000;

type Result = { key: string; url: string } | { key: string; error: string };

// The bridge answers bytes; an ArrayBuffer or an array of byte values is taken too.
export function pngBytes(answer: unknown): Uint8Array<ArrayBuffer> {
  if (ArrayBuffer.isView(answer))
    return Uint8Array.from(new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength));
  if (Object.prototype.toString.call(answer) === "[object ArrayBuffer]")
    return new Uint8Array(answer as ArrayBuffer).slice();
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  throw new Error("图片暂时无法读取");
}

export interface ImagePreviewProps {
  item: ClipboardItem;
  thumbnail: boolean;
  zoom?: number;
  onZoom?: (zoom: number) => void;
  onOpen?: () => void;
}

function useImageUrl(item: ClipboardItem, thumbnail: boolean) {
  const [retry, setRetry] = useState(0);
  const key = `${item.id}:${item.fingerprint}:${thumbnail}:${retry}`;
  const [result, setResult] = useState<Result | null>(null);
  useEffect(() => {
    let abandoned = false;
    let url: string | null = null;
    invokeDesktop("get_image", { id: item.id, thumbnail }).then(
      (answer) => {
        if (abandoned) return;
        try {
          url = URL.createObjectURL(new Blob([pngBytes(answer)], { type: "image/png" }));
          setResult({ key, url });
        } catch {
          setResult({ key, error: "图片暂时无法读取" });
        }
      },
      () => {
        if (!abandoned) setResult({ key, error: "图片暂时无法读取" });
      },
    );
    return () => {
      abandoned = true;
      const made = url;
      if (made) window.setTimeout(() => URL.revokeObjectURL(made), REVOKE_AFTER_MS);
    };
  }, [item.id, key, thumbnail]);
  const current = result && result.key === key ? result : null;
  return {
    url: current && "url" in current ? current.url : null,
    error: current && "error" in current ? current.error : null,
    undecodable: () => setResult({ key, error: "图片无法显示" }),
    retry: () => setRetry((n) => n + 1),
  };
}

export function ImagePreview({ item, thumbnail, zoom, onZoom, onOpen }: ImagePreviewProps) {
  const image = useImageUrl(item, thumbnail);
  const natural = item.image ?? { width: 1, height: 1 };
  const alt = `剪贴板图片，${sizeLabel(item)}`;
  const side = boxSide(item.image, thumbnail);

  const content = image.url ? (
    <img
      src={image.url}
      alt={alt}
      draggable={false}
      width={natural.width}
      height={natural.height}
      onError={image.undecodable}
    />
  ) : (
    <div className="image-placeholder" role="status" style={{ height: side }}>
      {image.error ? (
        <>
          <span>{image.error}</span>
          <button type="button" onClick={image.retry}>
            重试
          </button>
        </>
      ) : (
        "正在读取图片…"
      )}
    </div>
  );

  if (zoom !== undefined)
    return (
      <Viewport
        item={item}
        zoom={zoom}
        onZoom={onZoom}
        url={image.url}
        alt={alt}
        fallback={content}
        undecodable={image.undecodable}
      />
    );

  const height = boxHeight(side, thumbnail);
  const opener = onOpen
    ? {
        role: "button",
        tabIndex: 0,
        "aria-label": "双击图片放大查看，或按 Enter 打开",
        title: "双击图片放大查看",
        onDoubleClick: onOpen,
        onKeyDown: (event: KeyboardEvent<HTMLDivElement>) => {
          if (event.target !== event.currentTarget || (event.key !== "Enter" && event.key !== " ")) return;
          event.preventDefault();
          event.stopPropagation();
          onOpen();
        },
      }
    : {};
  return (
    <div
      className={
        "detail-content image-content" +
        (onOpen ? " image-zoomable" : "") +
        (thumbnail ? " image-thumbnail" : " image-full")
      }
      style={{ height, minHeight: height }}
      {...opener}
    >
      {content}
    </div>
  );
}

interface ViewportProps {
  item: ClipboardItem;
  zoom: number;
  onZoom?: (zoom: number) => void;
  url: string | null;
  alt: string;
  fallback: ReactNode;
  undecodable: () => void;
}

interface Anchor {
  x: number;
  y: number;
  left: number;
  top: number;
  scale: number;
  offsetX: number;
  offsetY: number;
}

function Viewport({ item, zoom, onZoom, url, alt, fallback, undecodable }: ViewportProps) {
  const viewport = useRef<HTMLDivElement>(null);
  const natural = item.image ?? { width: 1, height: 1 };
  const [base, setBase] = useState({ width: 1, height: 1 });
  const anchor = useRef<Anchor | null>(null);
  const drag = useRef<{ pointer: number; x: number; y: number; left: number; top: number } | null>(null);
  const [panning, setPanning] = useState(false);
  // Read by the wheel listener, which is registered once per viewer.
  const latest = useRef({ zoom, onZoom, base });
  latest.current = { zoom, onZoom, base };

  useLayoutEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const fit = () => {
      const size = fitImage(natural, element.clientWidth, element.clientHeight);
      setBase({ width: size.width, height: size.height });
    };
    fit();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(fit) : null;
    observer?.observe(element);
    return () => observer?.disconnect();
  }, [natural.width, natural.height]);

  useEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const wheel = (event: WheelEvent) => {
      event.preventDefault();
      const { zoom: old, onZoom: set, base: size } = latest.current;
      const next = wheelZoom(old, wheelPixels(event.deltaY, event.deltaMode, element.clientHeight));
      if (next === old || !set) return;
      const box = element.getBoundingClientRect();
      anchor.current = {
        x: event.clientX - box.left,
        y: event.clientY - box.top,
        left: element.scrollLeft,
        top: element.scrollTop,
        scale: next / old,
        offsetX: imageOffset(element.clientWidth, size.width * old),
        offsetY: imageOffset(element.clientHeight, size.height * old),
      };
      set(next);
    };
    element.addEventListener("wheel", wheel, { passive: false });
    return () => element.removeEventListener("wheel", wheel);
  }, []);

  useLayoutEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const held = anchor.current;
    anchor.current = null;
    if (zoom === 1) {
      element.scrollTo(0, 0);
      return;
    }
    if (!held) return;
    const afterX = imageOffset(element.clientWidth, base.width * zoom);
    const afterY = imageOffset(element.clientHeight, base.height * zoom);
    element.scrollLeft = anchoredScroll(held.left, held.x, held.scale, held.offsetX, afterX);
    element.scrollTop = anchoredScroll(held.top, held.y, held.scale, held.offsetY, afterY);
  }, [zoom, base.width, base.height]);

  const down = (event: PointerEvent<HTMLDivElement>) => {
    const element = viewport.current;
    if (!element || event.button !== 0 || zoom <= 1) return;
    event.preventDefault();
    element.setPointerCapture?.(event.pointerId);
    drag.current = {
      pointer: event.pointerId,
      x: event.clientX,
      y: event.clientY,
      left: element.scrollLeft,
      top: element.scrollTop,
    };
    setPanning(true);
  };
  const move = (event: PointerEvent<HTMLDivElement>) => {
    const held = drag.current;
    const element = viewport.current;
    if (!held || !element || held.pointer !== event.pointerId) return;
    element.scrollLeft = held.left - (event.clientX - held.x);
    element.scrollTop = held.top - (event.clientY - held.y);
  };
  const end = () => {
    drag.current = null;
    setPanning(false);
  };

  const width = base.width * zoom;
  const height = base.height * zoom;
  return (
    <div
      ref={viewport}
      className={"image-viewer-viewport" + (zoom > 1 ? " can-pan" : "") + (panning ? " panning" : "")}
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={end}
      onPointerCancel={end}
      onLostPointerCapture={end}
    >
      <div
        className="image-viewer-canvas"
        style={{ width: width + 24, height: height + 24, minWidth: "100%", minHeight: "100%" }}
      >
        {url ? (
          <img
            src={url}
            alt={alt}
            draggable={false}
            width={natural.width}
            height={natural.height}
            style={{ width, height }}
            onError={undecodable}
          />
        ) : (
          fallback
        )}
      </div>
    </div>
  );
}

export function ItemPreview({ item, compact, onOpen }: { item: ClipboardItem; compact: boolean; onOpen?: () => void }) {
  return <ImagePreview key={item.id} item={item} thumbnail={compact} onOpen={onOpen} />;
}
