// The facts of a record shown by both the preview card and the detail view.
import { guessDeviceKind, guessDeviceSystem } from "../devices/devices";
import { Icon } from "../ui/Icon";
import { kindLabel, sizeLabel } from "./recordLabels";
import type { ClipboardItem } from "../host/types";

export interface RecordFactsProps {
  item: ClipboardItem;
  // The text the size is counted from: the draft being edited.
  text: string;
  time: string;
  localDevice: string | null;
  platform: string;
}

export function RecordFacts({ item, text, time, localDevice, platform }: RecordFactsProps) {
  return (
    <dl className="metadata">
      <div>
        <dt>来源设备</dt>
        <dd>
          <Icon name={guessDeviceKind(item.device)} />
          <span>
            {item.device}
            <small>{guessDeviceSystem(item.device, localDevice ?? "", platform)}</small>
          </span>
        </dd>
      </div>
      <div>
        <dt>来源 App</dt>
        <dd>
          <Icon name="clipboard" />
          <span>
            {item.source}
            <small>{item.sourceId || "无法识别进程"}</small>
          </span>
        </dd>
      </div>
      <div>
        <dt>复制时间</dt>
        <dd>{time}</dd>
      </div>
      <div>
        <dt>内容格式</dt>
        <dd>
          <span>
            {kindLabel(item)}
            <small>{sizeLabel({ ...item, text })}</small>
          </span>
        </dd>
      </div>
    </dl>
  );
}
