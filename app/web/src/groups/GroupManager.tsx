// The group manager: rename and delete groups, one action at a time. Names go to the back end as
// typed; it normalises and checks them.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { errorText, invokeDesktop } from "../host/bridge";
import { GROUP_NAME_MAX } from "./groupName";
import type { Group } from "../host/types";

export interface GroupManagerProps {
  groups: Group[];
  changed: () => Promise<void>;
}

export function GroupManager({ groups, changed }: GroupManagerProps) {
  const [renaming, setRenaming] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [confirming, setConfirming] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  const busyRef = useRef(false);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const act = (command: () => Promise<unknown>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    void (async () => {
      try {
        await command();
        await changed();
        if (!mounted.current) return;
        setRenaming(null);
        setConfirming(null);
      } catch (failure) {
        if (mounted.current) setError(errorText(failure));
      } finally {
        busyRef.current = false;
        if (mounted.current) setBusy(false);
      }
    })();
  };

  const rename = (event: FormEvent, id: string) => {
    event.preventDefault();
    act(() => invokeDesktop("rename_group", { id, name: draft }));
  };

  return (
    <div className="modal-body group-manager">
      <p className="group-note">分组用于整理记录。删除分组会移除分类关系，记录仍保留在「全部」中。</p>
      {groups.length === 0 ? <p className="group-note">还没有分组，关闭后点击筛选栏「＋」创建。</p> : null}
      {groups.map((group) => (
        <div key={group.id} className="managed-group">
          {renaming === group.id ? (
            <form className="group-rename" noValidate onSubmit={(event) => rename(event, group.id)}>
              <label className="group-name-label" htmlFor="renameGroup">
                分组名称
              </label>
              <input
                id="renameGroup"
                type="text"
                className="group-name-input"
                maxLength={GROUP_NAME_MAX}
                autoComplete="off"
                spellCheck={false}
                autoFocus
                disabled={busy}
                value={draft}
                onChange={(event) => setDraft(event.target.value)}
              />
              <div className="group-manager-actions">
                <button type="submit" className="primary" disabled={busy}>
                  保存
                </button>
                <button type="button" disabled={busy} onClick={() => setRenaming(null)}>
                  取消
                </button>
              </div>
            </form>
          ) : (
            <div className="group-manager-row">
              <span className="group-manager-name" title={group.name}>
                {group.name}
              </span>
              <button
                type="button"
                disabled={busy}
                onClick={() => {
                  setRenaming(group.id);
                  setDraft(group.name);
                  setConfirming(null);
                  setError(null);
                }}
              >
                重命名
              </button>
              <button
                type="button"
                className="danger-text"
                disabled={busy}
                onClick={() => {
                  setConfirming(group.id);
                  setError(null);
                }}
              >
                删除
              </button>
            </div>
          )}
          {confirming === group.id ? (
            <div className="group-confirm">
              <p className="group-note">{`删除「${group.name}」分组？其中的记录不会被删除。`}</p>
              <div className="group-manager-actions">
                <button
                  type="button"
                  className="danger-secondary"
                  disabled={busy}
                  onClick={() => act(() => invokeDesktop("delete_group", { id: group.id }))}
                >
                  确认删除分组
                </button>
                <button type="button" disabled={busy} onClick={() => setConfirming(null)}>
                  取消
                </button>
              </div>
            </div>
          ) : null}
        </div>
      ))}
      <p className="group-error" role="alert">
        {error ?? ""}
      </p>
    </div>
  );
}
