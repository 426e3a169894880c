import type { Notify } from "../ui/Toast";
import type { ClipboardItem } from "../host/types";
import { useImageOcr } from "./useImageOcr";

export function OcrCopyButton({
  item,
  notify,
  withTooltip = true,
}: {
  item: ClipboardItem;
  notify: Notify;
  withTooltip?: boolean;
}) {
  const ocr = useImageOcr(item, notify);
  const title = ocr.busy ? "正在离线识别图片文字" : ocr.error || "复制图片中的文字，原图保留";
  return (
    <button
      type="button"
      disabled={ocr.busy || ocr.copying}
      aria-busy={ocr.busy || ocr.copying}
      title={withTooltip ? title : undefined}
      onClick={() => void ocr.copy()}
    >
      {ocr.busy ? "识别中…" : "复制文字"}
    </button>
  );
}
