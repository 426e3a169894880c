// The create-group form: a checked name and, optionally, existing records picked from the history.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { errorText, invokeDesktop } from "../host/bridge";
import { checkGroupName, GROUP_NAME_MAX } from "./groupName";
import type { ClipboardItem, Cursor, Group, HistoryPage } from "../host/types";

export interface CreateGroupFormProps {
  groups: Group[];
  created: (group: Group) => void;
}

const PICKER_LIMIT = 100;
const LOAD_FAILED = "暂时无法读取记录，可以重试或先创建空分组。";

function firstLine(text: string): string {
  return text.split(/\r\n|\r|\n/, 1)[0].trim();
}

export function CreateGroupForm({ groups, created }: CreateGroupFormProps) {
  const [name, setName] = useState("");
  const [records, setRecords] = useState<ClipboardItem[]>([]);
  const [picked, setPicked] = useState<Set<string>>(() => new Set());
  const [cursor, setCursor] = useState<Cursor | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [nameError, setNameError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  const mounted = useRef(true);
  const loadingRef = useRef(false);
  const creatingRef = useRef(false);
  const nameField = useRef<HTMLInputElement>(null);

  const load = useCallback((before: Cursor | null) => {
    if (loadingRef.current) return;
    loadingRef.current = true;
    setLoading(true);
    setLoadError(null);
    const query: Record<string, unknown> = { text: "", filter: "all", device: null, limit: PICKER_LIMIT };
    if (before) query.before = before;
    invokeDesktop<HistoryPage>("query_history", { query })
      .then(
        (page) => {
          if (!mounted.current) return;
          if (before === null) {
            setRecords(page.items);
          } else {
            setRecords((listed) => {
              const known = new Set(listed.map((r) => r.id));
              return [...listed, ...page.items.filter((r) => !known.has(r.id) && known.add(r.id))];
            });
          }
          setCursor(page.nextCursor);
        },
        () => {
          if (mounted.current) setLoadError(LOAD_FAILED);
        },
      )
      .finally(() => {
        loadingRef.current = false;
        if (mounted.current) setLoading(false);
      });
  }, []);

  useEffect(() => {
    mounted.current = true;
    loadingRef.current = false;
    load(null);
    nameField.current?.focus({ preventScroll: true });
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (creatingRef.current) return;
    const check = checkGroupName(name, groups);
    if (!check.ok) {
      setNameError(check.error);
      nameField.current?.focus();
      return;
    }
    creatingRef.current = true;
    setCreating(true);
    setNameError(null);
    invokeDesktop<Group>("create_group", { name: check.name, itemIds: [...picked] })
      .then(
        (group) => {
          if (mounted.current) created(group);
        },
        (error) => {
          if (!mounted.current) return;
          setNameError(errorText(error));
          nameField.current?.focus();
        },
      )
      .finally(() => {
        creatingRef.current = false;
        if (mounted.current) setCreating(false);
      });
  };

  const toggle = (id: string, on: boolean) =>
    setPicked((ids) => {
      const next = new Set(ids);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  const retry = () => load(records.length > 0 && cursor ? cursor : null);

  return (
    <form className="group-form" onSubmit={submit} noValidate>
      <div className="modal-body">
        <label className="group-name-label" htmlFor="groupName">
          分组名称
        </label>
        <input
          ref={nameField}
          id="groupName"
          type="text"
          className="group-name-input"
          maxLength={GROUP_NAME_MAX}
          placeholder="例如：工作、灵感、稍后阅读"
          autoComplete="off"
          spellCheck={false}
          aria-invalid={nameError !== null}
          aria-describedby="groupError"
          disabled={creating}
          value={name}
          onChange={(event) => {
            setName(event.target.value);
            setNameError(null);
          }}
        />
        <p id="groupError" className="group-error" role="alert">
          {nameError ?? ""}
        </p>
        <h3 className="group-picker-title">
          添加现有记录 <span>可选</span>
        </h3>
        <div className="group-picker">
          {records.map((record) => (
            <label key={record.id} className="group-pick">
              <input
                type="checkbox"
                checked={picked.has(record.id)}
                disabled={creating}
                onChange={(event) => toggle(record.id, event.target.checked)}
              />
              <span className="group-pick-text">
                <span>{firstLine(record.text) || "空行文本"}</span>
                <small>{`${record.source} · ${record.device}`}</small>
              </span>
            </label>
          ))}
        </div>
        {loading ? (
          <p className="group-note" role="status">
            正在读取记录…
          </p>
        ) : null}
        {loadError ? (
          <p className="group-note">
            {loadError}{" "}
            <button type="button" className="load-more" onClick={retry}>
              重试
            </button>
          </p>
        ) : null}
        {cursor && !loadError ? (
          <button type="button" className="load-more" disabled={loading || creating} onClick={() => load(cursor)}>
            加载更早记录
          </button>
        ) : null}
        {!loading && !loadError && records.length === 0 ? (
          <p className="group-note">还没有记录，可以先创建空分组。</p>
        ) : null}
        <p className="group-note">也可以先创建空分组，之后从记录详情中加入内容。</p>
      </div>
      {/* Below the scrolling part, so a long picker never pushes it out of reach. */}
      <div className="detail-actions">
        <button type="submit" className="primary create-group-submit" disabled={creating}>
          {creating ? "正在创建…" : "创建分组"}
        </button>
      </div>
    </form>
  );
}
