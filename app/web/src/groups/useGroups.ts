import { useCallback, useRef, useState } from "react";
import { errorText, invokeDesktop, isDesktop } from "../host/bridge";
import type { Group } from "../host/types";
import { useLatestRequest } from "../ui/latestRequest";
import type { Notify } from "../ui/Toast";

// The user's groups, as the newest list request answered them. `listed` hears each list taken.
export function useGroups(notify: Notify, listed: (groups: Group[]) => void) {
  const [groups, setGroups] = useState<Group[]>([]);
  const latest = useLatestRequest();
  const listedRef = useRef(listed);
  listedRef.current = listed;

  const load = useCallback((): Promise<void> => {
    if (!isDesktop) return Promise.resolve();
    const isCurrent = latest.begin();
    return invokeDesktop<Group[]>("list_groups").then(
      (answer) => {
        if (!isCurrent()) return;
        setGroups(answer);
        listedRef.current(answer);
      },
      (reason) => {
        if (isCurrent()) notify(errorText(reason), "error");
      },
    );
  }, [latest, notify]);

  // A group just created shows at once, before the list is taken again.
  const added = useCallback(
    (group: Group) => setGroups((shown) => (shown.some((g) => g.id === group.id) ? shown : [...shown, group])),
    [],
  );

  return { groups, load, added };
}
