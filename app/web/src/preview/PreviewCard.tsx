// The floating card beside a hovered row: the whole content, editable for one copy, and its facts.
import type { Notify } from "../ui/Toast";
import { ItemPreview } from "./ImagePreview";
import { OcrCopyButton } from "./OcrCopyButton";
import { RecordFacts } from "./RecordFacts";
import { cardTime } from "./recordLabels";
import type { ClipboardItem } from "../host/types";

export interface PreviewCardProps {
  item: ClipboardItem;
  cardRef: (element: HTMLElement | null) => void;
  draft: string;
  setDraft: (text: string) => void;
  localDevice: string | null;
  platform: string;
  busy: boolean;
  enterCard: () => void;
  leaveCard: () => void;
  openDetail: () => void;
  copy: () => void;
  notify: Notify;
}

export function PreviewCard(props: PreviewCardProps) {
  const { item } = props;
  const image = item.kind === "image";
  return (
    <aside
      ref={props.cardRef}
      className="quicklook"
      aria-label="悬浮预览"
      onPointerEnter={props.enterCard}
      onPointerLeave={props.leaveCard}
    >
      <div className="quick-head">
        <strong>{image ? "图片预览" : "内容预览"}</strong>
        <button type="button" onClick={props.openDetail}>
          展开详情
        </button>
      </div>
      {image ? (
        <ItemPreview item={item} compact />
      ) : (
        <>
          <textarea
            className="detail-content editable-content"
            aria-label="临时编辑本次复制内容"
            spellCheck={false}
            value={props.draft}
            onChange={(event) => props.setDraft(event.target.value)}
          />
          <p className="edit-hint">可临时编辑 · 不修改历史记录</p>
        </>
      )}
      <RecordFacts
        item={item}
        text={image ? item.text : props.draft}
        time={cardTime(item.capturedAt)}
        localDevice={props.localDevice}
        platform={props.platform}
      />
      <div className="quick-foot">
        <span>{item.favorite ? "已收藏" : "未收藏"}</span>
        <button type="button" disabled={props.busy} onClick={props.copy}>
          {image ? "复制图片" : "复制内容"}
        </button>
        {image ? <OcrCopyButton key={item.id} item={item} notify={props.notify} /> : null}
      </div>
    </aside>
  );
}
