import { useCallback, useState } from "react";
import { errorText, invokeDesktop, isDesktop } from "../host/bridge";
import { defaultSettings, type RuntimeStatus, type Settings } from "../host/types";

// The back end's runtime status, the settings and the autostart switch, loaded together.
export function useRuntime() {
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const [settings, setSettings] = useState<Settings>(defaultSettings);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  // Kept apart from the history's own error, so that a history answer arriving beside a failed
  // status load (or subscription) does not wipe it.
  const [error, setError] = useState<string | null>(null);

  // Answers when the reload has settled, so that a page can await it after changing settings.
  const load = useCallback((): Promise<void> => {
    if (!isDesktop) return Promise.resolve();
    return Promise.all([
      invokeDesktop<RuntimeStatus>("get_runtime_status"),
      invokeDesktop<Settings>("get_settings"),
    ]).then(
      ([nextStatus, nextSettings]) => {
        setError(null);
        setStatus(nextStatus);
        setSettings(nextSettings);
        invokeDesktop<boolean>("get_autostart").then(
          (value) => setAutostart(value),
          () => setAutostart(null),
        );
      },
      (reason) => {
        setError(errorText(reason));
      },
    );
  }, []);

  return { status, settings, autostart, setAutostart, error, setError, load };
}

export type RuntimeState = ReturnType<typeof useRuntime>;
