// Labels shared by the preview card and the detail view: the record's kind, its size and its link.
import type { ClipboardItem } from "../host/types";

type Labelled = Pick<ClipboardItem, "kind" | "text" | "image" | "richFormats">;

export function kindLabel(item: Labelled): string {
  if (item.image || item.kind === "image") return "PNG 图片";
  const formats = item.richFormats ?? [];
  const html = formats.includes("HTML Format");
  const rtf = formats.includes("Rich Text Format");
  if (html && rtf) return "富文本 / HTML · RTF";
  if (html) return "富文本 / HTML";
  if (rtf) return "富文本 / RTF";
  return item.kind === "link" ? "链接 / 纯文本" : "纯文本";
}

// Code points, so a character outside the Basic Multilingual Plane counts once.
export function codePoints(text: string): number {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

export function sizeLabel(item: Pick<ClipboardItem, "text" | "image">): string {
  if (item.image) return `${item.image.width} \u00d7 ${item.image.height} px`;
  return `${codePoints(item.text)} 个字符`;
}

export function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function byteSizeText(text: string): string {
  return `${utf8Bytes(text)} 字节 · UTF-8`;
}

export function kibText(byteLength: number): string {
  return `${(byteLength / 1024).toFixed(1)} KiB`;
}

export function imageSizeText(item: Pick<ClipboardItem, "text" | "image">): string {
  return item.image ? `${sizeLabel(item)} · ${kibText(item.image.byteLength)}` : sizeLabel(item);
}

export const detailTime = (epochMs: number): string => new Date(epochMs).toLocaleString("zh-CN");
export const cardTime = (epochMs: number): string => new Date(epochMs).toLocaleTimeString("zh-CN");

const MAX_LINK_UNITS = 16_384;

// Control characters are refused before trimming, so a trailing line break makes a link invalid.
export function validWebLink(text: string): string | null {
  if (text.length > MAX_LINK_UNITS || /[\u0000-\u001f\u007f]/u.test(text)) return null;
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  return url.hostname === "" ? null : url.href;
}
