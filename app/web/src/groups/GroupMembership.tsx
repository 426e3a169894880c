// The detail view's group box: one checkbox per group, the whole list sent on every toggle.
import { useEffect, useRef, useState } from "react";
import { errorText, invokeDesktop } from "../host/bridge";
import type { Group } from "../host/types";

export interface GroupMembershipProps {
  id: string;
  groups: Group[];
  changed: () => void;
}

const READ_FAILED = "无法读取分组，请重试";

export function GroupMembership({ id, groups, changed }: GroupMembershipProps) {
  const [members, setMembers] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const mounted = useRef(true);
  const savingRef = useRef(false);
  // The member ids as last confirmed, for toggles that arrive before a redraw.
  const membersRef = useRef<string[] | null>(null);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    let cancelled = false;
    membersRef.current = null;
    setMembers(null);
    setError(null);
    invokeDesktop<string[]>("get_item_groups", { id }).then(
      (ids) => {
        if (cancelled) return;
        const list = Array.isArray(ids) ? ids.map(String) : [];
        membersRef.current = list;
        setMembers(list);
      },
      () => {
        if (!cancelled) setError(READ_FAILED);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [id, attempt]);

  const toggle = (groupId: string, on: boolean) => {
    const old = membersRef.current;
    if (old === null || savingRef.current) return;
    const next = on ? (old.includes(groupId) ? old : [...old, groupId]) : old.filter((g) => g !== groupId);
    savingRef.current = true;
    setSaving(true);
    setError(null);
    invokeDesktop("set_item_groups", { id, groupIds: next })
      .then(
        () => {
          if (!mounted.current) return;
          membersRef.current = next;
          setMembers(next);
          changed();
        },
        (failure) => {
          if (mounted.current) setError(errorText(failure));
        },
      )
      .finally(() => {
        savingRef.current = false;
        if (mounted.current) setSaving(false);
      });
  };

  return (
    <fieldset className="group-membership" aria-busy={saving || (members === null && error === null)}>
      <legend>加入分组</legend>
      {members === null && error === null ? <p role="status">正在读取分组…</p> : null}
      {groups.map((group) => (
        <label key={group.id} className="group-member-option">
          <input
            type="checkbox"
            checked={members?.includes(group.id) ?? false}
            disabled={saving || members === null}
            onChange={(event) => toggle(group.id, event.target.checked)}
          />
          <span>{group.name}</span>
        </label>
      ))}
      <p className="group-error" role="alert">
        {error ?? ""}
      </p>
      {error !== null && members === null ? (
        <button type="button" className="load-more" onClick={() => setAttempt((n) => n + 1)}>
          重试
        </button>
      ) : null}
    </fieldset>
  );
}
