// One record in the detail dialog: its content (editable for one copy or paste), facts and actions.
import type { Notify } from "../ui/Toast";
import { useState, type ReactNode } from "react";
import { errorText, invokeDesktop } from "../host/bridge";
import { ItemPreview } from "./ImagePreview";
import { ImageViewer } from "./ImageViewer";
import { OcrCopyButton } from "./OcrCopyButton";
import { RecordFacts } from "./RecordFacts";
import { byteSizeText, detailTime, imageSizeText, kindLabel, validWebLink } from "./recordLabels";
import type { ClipboardItem } from "../host/types";

export interface DetailViewProps {
  item: ClipboardItem;
  platform: string;
  localDevice: string | null;
  initialDraft: string | null;
  busy?: boolean;
  onDelete: () => void;
  onCopy: (draft: string | null) => void;
  onPaste: (draft: string | null) => void;
  notify: Notify;
  groupEditor?: ReactNode;
}

const INVALID_LINK = "链接无效，仅支持 http 或 https 网页";

export function DetailView({
  item,
  platform,
  localDevice,
  initialDraft,
  busy = false,
  onDelete,
  onCopy,
  onPaste,
  notify,
  groupEditor,
}: DetailViewProps) {
  const [draft, setDraft] = useState(initialDraft ?? item.text);
  const [viewerOpen, setViewerOpen] = useState(false);
  const [opening, setOpening] = useState(false);
  const image = item.kind === "image";
  const link = item.kind === "link" ? validWebLink(draft) : null;

  const openLink = () => {
    if (link === null) {
      notify(INVALID_LINK, "error");
      return;
    }
    setOpening(true);
    invokeDesktop("open_web_link", { url: link })
      .catch((failure) => notify(errorText(failure), "error"))
      .finally(() => setOpening(false));
  };

  return (
    <>
      <div className="modal-body">
        <p className="caption">
          <span>{kindLabel(item)}</span>
          <span>{item.favorite ? "已收藏" : "未收藏"}</span>
        </p>
        {image ? (
          <ItemPreview item={item} compact={false} onOpen={() => setViewerOpen(true)} />
        ) : (
          <>
            <textarea
              className="detail-content editable-content"
              aria-label="临时编辑本次复制内容"
              spellCheck={false}
              value={draft}
              onChange={(event) => setDraft(event.target.value)}
            />
            <p className="edit-hint">仅用于本次复制或粘贴 · 关闭后丢弃修改</p>
          </>
        )}
        {item.kind === "link" && link === null ? (
          <p className="edit-hint" role="status">
            {INVALID_LINK}
          </p>
        ) : null}
        <h3 className="detail-section-title">来源与内容信息</h3>
        <RecordFacts
          item={item}
          text={image ? item.text : draft}
          time={detailTime(item.capturedAt)}
          localDevice={localDevice}
          platform={platform}
        />
        <h3 className="detail-section-title">{image ? "图片尺寸与大小" : "内容大小"}</h3>
        <p className="detail-size">{image ? imageSizeText(item) : byteSizeText(draft)}</p>
        {groupEditor ?? null}
      </div>
      <div className="detail-actions">
        <button type="button" className="danger" disabled={busy} onClick={onDelete}>
          删除
        </button>
        {item.kind === "link" && link !== null ? (
          <button type="button" disabled={busy || opening} onClick={openLink}>
            {opening ? "正在打开…" : "前往链接"}
          </button>
        ) : null}
        <button type="button" disabled={busy} onClick={() => onCopy(image ? null : draft)}>
          {image ? "复制图片" : "只复制"}
        </button>
        {image ? <OcrCopyButton item={item} notify={notify} withTooltip={false} /> : null}
        <button type="button" className="primary" disabled={busy} onClick={() => onPaste(image ? null : draft)}>
          {image ? "粘贴图片" : "粘贴纯文本"}
        </button>
      </div>
      {viewerOpen ? <ImageViewer item={item} close={() => setViewerOpen(false)} /> : null}
    </>
  );
}
