import type { ReactNode } from "react";
import { DevicesPage } from "../devices/DevicesPage";
import { CreateGroupForm } from "../groups/CreateGroupForm";
import { GroupManager } from "../groups/GroupManager";
import { GroupMembership } from "../groups/GroupMembership";
import type { Group, RuntimeStatus, Settings, SourceDevice } from "../host/types";
import { DetailView } from "../preview/DetailView";
import { SettingsPage } from "../settings/SettingsPage";
import { settingsPageKey } from "../settings/settingsRules";
import { Modal } from "../ui/Modal";
import type { Notify } from "../ui/Toast";
import type { DialogKind, Surface, Surfaces } from "./surfaces";
import type { PanelActions } from "./usePanelActions";

export interface PanelDialogProps {
  surfaces: Surfaces;
  actions: PanelActions;
  groups: Group[];
  devices: SourceDevice[];
  settings: Settings;
  status: RuntimeStatus | null;
  autostart: boolean | null;
  platform: string;
  notify: Notify;
  loadStatus: () => Promise<void>;
  refreshHistory: () => void;
  // The toast shows inside the open dialog, where it is not behind the backdrop.
  toast: ReactNode;
}

const titles: Record<DialogKind, string> = {
  createGroup: "创建分组",
  clearHistory: "清理普通历史",
  settings: "设置",
  manageGroups: "管理分组",
  devices: "已连接设备",
};

// The dialog over the panel, if one is open: the detail view or one of the menu's pages.
export function PanelDialog(props: PanelDialogProps) {
  const { surfaces, actions, groups, settings, platform, notify, toast } = props;
  const surface: Surface = surfaces.surface;
  const { busy } = actions;
  if (surface.kind === "detail") {
    const item = surface.item;
    return (
      <Modal title="内容详情" origin={surface.origin} close={() => surfaces.close("detail")}>
        <DetailView
          key={item.id}
          item={item}
          platform={platform}
          localDevice={props.status?.device ?? null}
          initialDraft={surface.draft}
          busy={busy}
          onDelete={() => actions.deleteRecord(item)}
          onCopy={(draft) => actions.activate(item, "copy", draft)}
          onPaste={(draft) => actions.activate(item, item.kind === "image" ? "paste" : "paste_plain", draft)}
          notify={notify}
          groupEditor={
            groups.length > 0 ? <GroupMembership id={item.id} groups={groups} changed={props.refreshHistory} /> : null
          }
        />
        {toast}
      </Modal>
    );
  }
  if (surface.kind !== "dialog") return null;
  const dialog = surface.dialog;
  if (dialog === "clearHistory") {
    return (
      <Modal title="清理普通历史" compact immediate close={() => surfaces.close("dialog")}>
        <div className="modal-body">
          <p className="group-note">清理全部未收藏的历史记录，收藏和分组内记录会保留。操作后 10 秒内可从提示中撤销。</p>
          <p className="group-note">此操作会清理所有来源和分组中的普通记录，不受当前筛选影响。</p>
        </div>
        <div className="detail-actions">
          <button type="button" disabled={busy} onClick={() => surfaces.close("dialog")}>
            取消
          </button>
          <button type="button" className="danger-secondary" disabled={busy} onClick={actions.clearHistory}>
            确认清理
          </button>
        </div>
        {toast}
      </Modal>
    );
  }
  const withOrigins = dialog === "settings" || dialog === "devices" || dialog === "manageGroups";
  return (
    <Modal
      key={dialog === "manageGroups" ? "settings" : dialog}
      title={titles[dialog]}
      closeLabel={dialog === "manageGroups" ? "返回设置" : "关闭"}
      origin={withOrigins ? surface.origins.open : null}
      closeOrigin={withOrigins ? surface.origins.close : null}
      close={() => (dialog === "manageGroups" ? surfaces.openDialog("settings") : surfaces.close("dialog"))}
    >
      {dialog === "devices" ? (
        <DevicesPage
          devices={props.devices}
          settings={settings}
          platform={platform}
          notify={notify}
          saved={props.loadStatus}
        />
      ) : dialog === "createGroup" ? (
        <CreateGroupForm groups={groups} created={actions.groupCreated} />
      ) : (
        <>
          <section className="settings-subpage" hidden={dialog !== "settings"}>
            <SettingsPage
              key={settingsPageKey(settings)}
              settings={settings}
              status={props.status}
              saved={actions.settingsSaved}
              notify={notify}
              manageGroups={() => surfaces.openDialog("manageGroups")}
              autostart={props.autostart}
              autostartDisabled={props.autostart === null || busy}
              toggleAutostart={actions.toggleAutostart}
            />
          </section>
          <section className="settings-subpage" hidden={dialog !== "manageGroups"}>
            {dialog === "manageGroups" ? <GroupManager groups={groups} changed={actions.groupsChanged} /> : null}
          </section>
        </>
      )}
      {toast}
    </Modal>
  );
}
