// The settings page: shortcut, retention, excluded applications and start at login. It edits a
// copy of three fields and always sends the panel's whole record back.
import type { Notify } from "../ui/Toast";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { errorText, invokeDesktop } from "../host/bridge";
import {
  formatShortcut,
  isAllowedShortcut,
  parseExcludedApps,
  RETENTION_CHOICES,
  shortcutChoices,
} from "./settingsRules";
import type { RuntimeStatus, Settings } from "../host/types";

export interface SettingsPageProps {
  settings: Settings;
  status: RuntimeStatus | null;
  saved: () => Promise<void>;
  notify: Notify;
  manageGroups: () => void;
  autostart: boolean | null;
  autostartDisabled: boolean;
  toggleAutostart: () => void;
}

const OPTIONS_FAILED = "快捷键选项加载失败，请关闭设置后重试。";

export function SettingsPage({
  settings,
  status,
  saved,
  notify,
  manageGroups,
  autostart,
  autostartDisabled,
  toggleAutostart,
}: SettingsPageProps) {
  const [shortcut, setShortcut] = useState(settings.shortcut);
  const [allowed, setAllowed] = useState<string[]>([]);
  const [optionsError, setOptionsError] = useState<string | null>(null);
  const [retention, setRetention] = useState(settings.retentionDays);
  const savedExcluded = settings.excludedApps.join("\n");
  const [excluded, setExcluded] = useState(savedExcluded);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);

  const mounted = useRef(true);
  const savingRef = useRef(false);
  // The record as the panel holds it at the moment of saving (a pause toggled meanwhile included).
  const current = useRef(settings);
  current.current = settings;

  useEffect(() => {
    mounted.current = true;
    invokeDesktop<string[]>("get_shortcut_options").then(
      (options) => {
        if (!mounted.current) return;
        setAllowed(Array.isArray(options) ? options.map(String) : []);
        setOptionsError(null);
      },
      () => {
        if (mounted.current) setOptionsError(OPTIONS_FAILED);
      },
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  const allowedNow = isAllowedShortcut(shortcut, allowed);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (savingRef.current || !allowedNow) return;
    savingRef.current = true;
    setSaving(true);
    setSaveError(null);
    setNotice(null);
    const next: Settings = {
      ...current.current,
      shortcut,
      retentionDays: retention,
      excludedApps: parseExcludedApps(excluded),
    };
    void (async () => {
      try {
        await invokeDesktop("update_settings", { settings: next });
        await saved();
        if (mounted.current) setNotice("设置已保存");
      } catch (error) {
        if (mounted.current) setSaveError(errorText(error));
      } finally {
        savingRef.current = false;
        if (mounted.current) setSaving(false);
      }
    })();
  };

  const effective = status?.shortcut ?? settings.shortcut;

  return (
    <div className="modal-body settings-body">
      <div className="settings-preferences">
        <button
          type="button"
          role="switch"
          aria-checked={autostart === true}
          className={
            autostart === true ? "autostart-option setting-autostart enabled" : "autostart-option setting-autostart"
          }
          disabled={autostartDisabled}
          onClick={toggleAutostart}
        >
          <span>开机时启动</span>
          <span className="switch-track" aria-hidden="true" />
        </button>
        <div className="settings-separator" aria-hidden="true" />
        <button type="button" className="setting-link" onClick={manageGroups}>
          <span>管理分组</span>
          <span aria-hidden="true">›</span>
        </button>
      </div>
      {autostart === null ? <p className="note">开机启动状态暂不可用。</p> : null}
      <form onSubmit={submit}>
        <label className="setting-row">
          <span>全局快捷键</span>
          <select
            id="shortcut"
            value={shortcut}
            disabled={saving || allowed.length === 0}
            onChange={(event) => {
              setShortcut(event.target.value);
              notify("全局快捷键已更改，点击保存设置生效", "info");
            }}
          >
            {shortcutChoices(shortcut, allowed).map((option) => (
              <option key={option} value={option}>
                {formatShortcut(option)}
              </option>
            ))}
          </select>
        </label>
        <p className="note">{`当前生效：${formatShortcut(effective)}。组合被占用时保留原快捷键。`}</p>
        <p className="note">Super · Alt · Shift · Ctrl</p>
        {optionsError ? (
          <p className="group-error" role="alert">
            {optionsError}
          </p>
        ) : null}
        <label className="setting-row">
          <span>普通历史保留</span>
          <select
            id="retention"
            value={retention}
            disabled={saving}
            onChange={(event) => {
              setRetention(Number(event.target.value));
              notify("普通历史保留已更改，点击保存设置生效", "info");
            }}
          >
            {RETENTION_CHOICES.map((days) => (
              <option key={days} value={days}>
                {`${days} 天`}
              </option>
            ))}
          </select>
        </label>
        <p className="note">收藏不自动过期。调整后，超过保留期限的普通记录会自动清理。</p>
        <div className="setting-row">
          <span>本地数据保护</span>
          <span className="setting-value">{status?.storageProtection ?? "仅桌面可用"}</span>
        </div>
        <label className="excluded-label" htmlFor="excluded">
          排除前台应用
        </label>
        <textarea
          id="excluded"
          placeholder={"例如 google-chrome\n每行一个应用标识（窗口类名），可从详情查看"}
          spellCheck={false}
          value={excluded}
          disabled={saving}
          onChange={(event) => setExcluded(event.target.value)}
          onBlur={(event) => {
            if (event.target.value !== savedExcluded) notify("排除应用已更改，点击保存设置生效", "info");
          }}
        />
        <p className="note">排除后停止记录该应用的新复制内容，已有历史可单独删除。</p>
        <p className="note">
          根据检测到复制时的前台窗口推定来源，按应用标识（窗口类名）排除。后台应用写入可能无法准确归属；需要完全停止记录时请使用暂停。
        </p>
        {saveError ? (
          <p className="group-error" role="alert">
            {saveError}
          </p>
        ) : null}
        {notice ? (
          <p className="settings-notice" role="status">
            {notice}
          </p>
        ) : null}
        <div className="settings-savebar">
          <button type="submit" className="primary" disabled={saving || !allowedNow}>
            <span>{saving ? "正在保存…" : "保存设置"}</span>
            <span className="save-check" aria-hidden="true">
              ✓
            </span>
          </button>
        </div>
      </form>
    </div>
  );
}
