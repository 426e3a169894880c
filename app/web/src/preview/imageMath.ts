// Arithmetic of the image boxes and the zoomable viewer, kept apart from the components.

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 8;
export const CANVAS_PADDING = 12;
const LINE_PX = 16;

export interface PixelSize {
  width: number;
  height: number;
}

// K: the image height a box is laid out for (90 in the card, 160 in the detail view).
export function boxSide(image: PixelSize | null, thumbnail: boolean): number {
  const widest = thumbnail ? 90 : 160;
  if (!image || image.width <= 0) return widest;
  return Math.min(widest, Math.max(60, Math.round((282 * image.height) / image.width)));
}

export function boxHeight(side: number, thumbnail: boolean): number {
  return side + (thumbnail ? 20 : 26);
}

export interface Fit {
  scale: number;
  width: number;
  height: number;
}

// The base size of zoom 1: the image fitted inside the viewport less its padding, never enlarged.
export function fitImage(image: PixelSize, clientWidth: number, clientHeight: number): Fit {
  const pad = 2 * CANVAS_PADDING;
  const scale = Math.min(
    Math.max(1, clientWidth - pad) / image.width,
    Math.max(1, clientHeight - pad) / image.height,
    1,
  );
  return { scale, width: image.width * scale, height: image.height * scale };
}

export const clampZoom = (zoom: number): number => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));

// deltaMode 0 pixels, 1 lines, 2 pages (WheelEvent's DOM_DELTA_* values).
export function wheelPixels(deltaY: number, deltaMode: number, clientHeight: number): number {
  if (deltaMode === 1) return deltaY * LINE_PX;
  if (deltaMode === 2) return deltaY * clientHeight;
  return deltaY;
}

export const wheelZoom = (zoom: number, pixels: number): number => clampZoom(zoom * Math.exp(-0.002 * pixels));

export const stepZoom = (zoom: number, step: number): number => clampZoom(Math.round((zoom + step) * 100) / 100);

export const sliderZoom = (value: number): number => clampZoom(value / 100);

export const zoomPercent = (zoom: number): number => Math.round(zoom * 100);

// Where the image starts inside the canvas on one axis: centred, with the padding once it overflows.
export function imageOffset(client: number, drawn: number): number {
  return Math.max(CANVAS_PADDING, (client - drawn) / 2);
}

// The scroll offset that keeps the image point under the pointer (x from the viewport's edge)
// in place when the drawn image is scaled by `scale` and its offset moves from `before` to `after`.
export function anchoredScroll(scroll: number, x: number, scale: number, before: number, after: number): number {
  return after + (scroll + x - before) * scale - x;
}
