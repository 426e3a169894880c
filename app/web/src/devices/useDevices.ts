import { useEffect, useState } from "react";
import { errorText, invokeDesktop, isDesktop } from "../host/bridge";
import type { SourceDevice } from "../host/types";
import { useLatestRequest } from "../ui/latestRequest";
import type { Notify } from "../ui/Toast";

// The devices the history came from, taken once `subscribed` (the panel's events are heard) and
// again whenever `refresh` changes.
export function useDevices(refresh: number, notify: Notify, subscribed: boolean): SourceDevice[] {
  const [devices, setDevices] = useState<SourceDevice[]>([]);
  const latest = useLatestRequest();
  useEffect(() => {
    if (!isDesktop || !subscribed) return;
    const isCurrent = latest.begin();
    invokeDesktop<SourceDevice[]>("list_devices").then(
      (answer) => {
        if (isCurrent()) setDevices(answer);
      },
      (reason) => {
        if (isCurrent()) notify(errorText(reason), "error");
      },
    );
  }, [refresh, notify, subscribed, latest]);
  return devices;
}
