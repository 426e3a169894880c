import type { Notify } from "../ui/Toast";
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import brandIcon from "../assets/brand-icon.png";
import { errorText, invokeDesktop, listenPayload, type Unlisten } from "../host/bridge";
import { systemLabel } from "./devices";
import {
  accountOnline,
  codeDigits,
  deviceOnline,
  formatDateTime,
  kindIcon,
  listedDevices,
  localKind,
  localName,
  newDevices,
  scheduleKey,
  syncDetail,
  type CloudStatus,
  type DeviceDirectory,
} from "./devicesModel";
import { Icon } from "../ui/Icon";
import { PairingView, type ViewSession } from "../pairing/PairingView";
import { PairingSession, PairingSessionCache } from "../pairing/session";
import { qrImage } from "../pairing/qrImage";
import type { Settings, SourceDevice } from "../host/types";

export interface DevicesPageProps {
  devices: SourceDevice[];
  settings: Settings;
  platform: string;
  notify: Notify;
  saved: () => Promise<void>;
  // The maker of pairing sessions (tests give their own).
  createSession?: () => Promise<PairingSession>;
}

type Flow = "login" | "connect" | "pair" | "key";

const DIRECTORY_MS = 2_000;
const CACHE_REFRESH_MS = 15_000;
const CODE_WAIT_S = 60;

const flowTitles: Record<Flow, string> = {
  login: "登录 / 注册",
  connect: "连接本机",
  pair: "扫码连接",
  key: "恢复密钥",
};

const CONSENT =
  "同步新复制的内容、收藏和分组。首次共享收藏与分组以最先开启同步的电脑为准，并上传这些受保护记录；其他旧历史可手动下载。设备会自动补齐收藏和分组内的内容。";

function Switch({
  title,
  detail,
  detailClass,
  checked,
  disabled,
  onToggle,
}: {
  title: string;
  detail: string;
  detailClass?: string;
  checked: boolean;
  disabled: boolean;
  onToggle: () => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      className={checked ? "autostart-option enabled" : "autostart-option"}
      disabled={disabled}
      onClick={onToggle}
    >
      <span>
        <strong>{title}</strong>
        <small className={detailClass}>{detail}</small>
      </span>
      <span className="switch-track" aria-hidden="true" />
    </button>
  );
}

// The cloud account and the account's devices, with the sign-in, connect, pairing and key flows.
export function DevicesPage({ devices, settings, platform, notify, saved, createSession }: DevicesPageProps) {
  const [status, setStatus] = useState<CloudStatus | null>(null);
  const [flow, setFlow] = useState<Flow | null>(null);
  const [session, setSession] = useState<ViewSession | null>(null);
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [recoveryInput, setRecoveryInput] = useState("");
  const [shownKey, setShownKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [consent, setConsent] = useState(false);
  const [countdown, setCountdown] = useState(0);
  const [directory, setDirectory] = useState<DeviceDirectory | null>(null);
  const [now, setNow] = useState(() => Date.now());
  // The page opens on a shown panel; the pairing view pauses sync only while it stays shown.
  const [panelShown, setPanelShown] = useState(true);

  const busyRef = useRef(false);
  const closed = useRef(false);
  const generation = useRef(0);
  const reading = useRef(false);
  const known = useRef<Set<string> | null>(null);
  const statusRef = useRef<CloudStatus | null>(null);
  statusRef.current = status;
  const notifyRef = useRef(notify);
  notifyRef.current = notify;
  const cacheRef = useRef<PairingSessionCache | null>(null);
  if (!cacheRef.current) {
    const make = createSession ?? (() => PairingSession.create());
    // The QR image is made while the session waits in the cache.
    cacheRef.current = new PairingSessionCache(async () => {
      const made = await make();
      qrImage(made).catch(() => {});
      return made;
    });
  }
  const cache = cacheRef.current;

  const readStatus = useCallback(async () => {
    const next = await invokeDesktop<CloudStatus>("cloud_status");
    if (!closed.current) setStatus(next);
  }, []);

  const readDevices = useCallback(() => {
    if (reading.current || closed.current) return;
    reading.current = true;
    invokeDesktop<DeviceDirectory>("cloud_devices")
      .then(
        (answer) => {
          if (closed.current) return;
          for (const device of newDevices(known.current, answer)) notifyRef.current(`${device.name} 已连接`);
          known.current = new Set(answer.devices.map((d) => d.id));
          setDirectory(answer);
          setNow(Date.now());
        },
        (failure: unknown) => {
          if (!closed.current) setError(errorText(failure));
        },
      )
      .finally(() => {
        reading.current = false;
      });
  }, []);

  // Opening: the status and the device list, their events and the device-list timer.
  useEffect(() => {
    closed.current = false;
    readStatus().catch((failure: unknown) => {
      if (!closed.current) setError(errorText(failure));
    });
    readDevices();
    const timer = setInterval(readDevices, DIRECTORY_MS);
    const unlisten: Unlisten[] = [];
    const subscribe = (event: string, handler: () => void) =>
      listenPayload(event, handler).then(
        (stop) => (closed.current ? stop() : unlisten.push(stop)),
        () => {},
      );
    void subscribe("cloud_status_changed", () => void readStatus().catch(() => {}));
    void subscribe("connected_devices_changed", readDevices);
    void subscribe("panel_shown", () => setPanelShown(true));
    void subscribe("panel_hidden", () => setPanelShown(false));
    return () => {
      closed.current = true;
      generation.current++;
      clearInterval(timer);
      for (const stop of unlisten) stop();
      cache.clear();
    };
  }, [cache, readDevices, readStatus]);

  // One session kept ready per account and key.
  const key = scheduleKey(status);
  useEffect(() => {
    if (key === null) return;
    cache.prepare();
    const timer = setInterval(() => cache.refresh(), CACHE_REFRESH_MS);
    return () => {
      clearInterval(timer);
      cache.clear();
    };
  }, [cache, key]);

  const counting = countdown > 0;
  useEffect(() => {
    if (!counting) return;
    const timer = setInterval(() => setCountdown((n) => Math.max(0, n - 1)), 1_000);
    return () => clearInterval(timer);
  }, [counting]);

  const run = (action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError("");
    void (async () => {
      try {
        await action();
        await readStatus();
      } catch (failure) {
        if (!closed.current) {
          const text = errorText(failure);
          setError(text);
          notifyRef.current(text, "error");
        }
      } finally {
        busyRef.current = false;
        if (!closed.current) setBusy(false);
      }
    })();
  };

  const startPairing = () => {
    if (busyRef.current) return;
    const mine = ++generation.current;
    busyRef.current = true;
    setBusy(true);
    setError("");
    setSession(null);
    setFlow("pair");
    void (async () => {
      try {
        const made = await cache.take();
        if (generation.current !== mine) {
          made.close().catch(() => {});
          return;
        }
        setSession(made);
      } catch (failure) {
        if (generation.current === mine) {
          const text = errorText(failure);
          setError(text);
          notifyRef.current(text, "error");
        }
      } finally {
        if (generation.current === mine) {
          busyRef.current = false;
          setBusy(false);
        }
      }
    })();
  };

  const leaveFlow = () => {
    generation.current++;
    busyRef.current = false;
    setBusy(false);
    setFlow(null);
    setSession(null);
    setRecoveryInput("");
    setShownKey("");
    setError("");
    if (statusRef.current?.temporaryExpiresAt == null) cache.prepare();
  };

  const pairingCompleted = () => {
    setSession(null);
    setFlow(null);
    readStatus().catch(() => {});
    cache.prepare();
  };

  const temporary = status?.temporaryExpiresAt != null;
  const signedIn = Boolean(status?.email);
  const name = localName(directory, devices, platform);
  const kind = localKind(directory, name);
  const listed = listedDevices(status, directory);
  const online = accountOnline(status, directory);

  const toggleSync = () => {
    if (!status) return;
    if (status.enabled) {
      run(async () => {
        await invokeDesktop("cloud_disable", { logout: false });
        notifyRef.current("云同步已关闭");
      });
    } else if (temporary) {
      run(async () => {
        await invokeDesktop("cloud_enable", { recoveryKey: null });
        notifyRef.current("临时云同步已恢复");
      });
    } else {
      setConsent(false);
      setFlow("connect");
    }
  };

  const toggleAutoReceive = () =>
    run(async () => {
      const current = await invokeDesktop<Settings>("get_settings");
      const was = current.autoReceiveClipboard;
      await invokeDesktop("update_settings", { settings: { ...current, autoReceiveClipboard: !was } });
      await saved();
      notifyRef.current(was ? "已关闭自动接收" : "已开启自动接收");
    });

  const copyKey = () =>
    run(async () => {
      await invokeDesktop("cloud_copy_recovery_key");
      notifyRef.current("密钥已复制，请保存到密码管理器");
    });

  const submitLogin = (event: FormEvent) => {
    event.preventDefault();
    if (code.length !== 6) return;
    run(async () => {
      await invokeDesktop("cloud_login", { email, code });
      setCode("");
      setFlow(null);
      notifyRef.current("登录成功，可以开启云同步");
    });
  };

  const submitConnect = (event: FormEvent) => {
    event.preventDefault();
    if (!consent) return;
    run(async () => {
      const answer = await invokeDesktop<string | null>("cloud_enable", {
        recoveryKey: recoveryInput === "" ? null : recoveryInput,
      });
      setRecoveryInput("");
      if (answer) {
        setShownKey(answer);
        setFlow("key");
      } else {
        setFlow(null);
      }
      notifyRef.current("本机已连接云同步");
    });
  };

  const shownError = error || status?.lastError || "";

  return (
    <div className="modal-body devices-page">
      {signedIn && status ? (
        <section className="device-account">
          <span className="device-icon">
            <Icon name="user-round" />
          </span>
          <div className="device-account-copy">
            <strong>
              {status.email}
              {temporary ? <span className="device-temporary-badge">临时</span> : null}
            </strong>
            <small className={status.enabled ? "account-cloud-state enabled" : "account-cloud-state"}>
              <Icon name="cloud" />
              {temporary ? "临时云同步已连接" : status.enabled ? "云同步已开启" : "云同步未开启"}
            </small>
          </div>
          <span className={`device-status ${online ? "online" : "offline"}`}>{online ? "已连接" : "未连接"}</span>
        </section>
      ) : !flow ? (
        <section className="device-welcome">
          <div className="device-welcome-art" aria-hidden="true">
            <span className="device-brand-icon">
              <img className="device-brand-mark" src={brandIcon} alt="" />
            </span>
            <i>↔</i>
            <span>
              <Icon name={kindIcon(kind)} />
            </span>
          </div>
          <h2>让剪贴板，连接你的设备</h2>
          <p>复制的文字和图片，在另一台设备继续使用。</p>
          <button
            type="button"
            className="primary device-primary"
            disabled={busy || !status}
            onClick={() => setFlow("login")}
          >
            登录 / 注册
          </button>
          <small>端到端加密 · 仅在你的账号内同步</small>
        </section>
      ) : null}

      {flow ? (
        <section className="device-flow">
          <div className="device-flow-heading">
            <strong>{flowTitles[flow]}</strong>
            <button type="button" disabled={busy && flow !== "pair"} onClick={leaveFlow}>
              返回设备
            </button>
          </div>
          {flow === "login" ? (
            <form className="device-form" onSubmit={submitLogin}>
              <p className="device-login-caption">用邮箱验证码登录，新邮箱将自动注册。</p>
              <label>
                邮箱
                <input
                  type="email"
                  required
                  disabled={busy}
                  placeholder="输入邮箱"
                  value={email}
                  onChange={(e) => setEmail(e.target.value)}
                />
              </label>
              <div className="device-form-field">
                <label htmlFor="device-login-code">验证码</label>
                <div className="cloud-login-code">
                  <input
                    id="device-login-code"
                    inputMode="numeric"
                    required
                    placeholder="6 位验证码"
                    value={code}
                    onChange={(e) => setCode(codeDigits(e.target.value))}
                  />
                  <button
                    type="button"
                    disabled={busy || countdown > 0 || email.trim() === ""}
                    onClick={() =>
                      run(async () => {
                        await invokeDesktop("cloud_send_code", { email });
                        setCountdown(CODE_WAIT_S);
                        notifyRef.current("验证码已发送，请查看邮箱");
                      })
                    }
                  >
                    {countdown > 0 ? `${countdown}s 后重发` : "获取验证码"}
                  </button>
                </div>
              </div>
              <button type="submit" className="primary device-primary" disabled={busy || code.length !== 6}>
                {busy ? "正在登录…" : "登录并继续"}
              </button>
              <button type="button" className="device-login-alternative" disabled={busy} onClick={startPairing}>
                扫码登录
              </button>
            </form>
          ) : flow === "connect" ? (
            <form className="device-form" onSubmit={submitConnect}>
              {status?.keyReady ? null : (
                <div className="device-form-field">
                  <div className="device-key-heading">
                    <label htmlFor="device-recovery-input">恢复密钥</label>
                    <button
                      type="button"
                      className="device-key-qr"
                      aria-label="扫码认证"
                      title="扫码认证"
                      disabled={busy}
                      onClick={startPairing}
                    >
                      <Icon name="qr-code" />
                    </button>
                  </div>
                  <input
                    id="device-recovery-input"
                    type="password"
                    autoComplete="off"
                    disabled={busy}
                    placeholder="首台设备可留空"
                    value={recoveryInput}
                    onChange={(e) => setRecoveryInput(e.target.value)}
                  />
                  <p className="device-help">连接其他设备时，填入已有设备的恢复密钥。</p>
                </div>
              )}
              <label className="cloud-consent">
                <input
                  type="checkbox"
                  checked={consent}
                  disabled={busy}
                  onChange={(e) => setConsent(e.target.checked)}
                />
                <span>{CONSENT}</span>
              </label>
              <button type="submit" className="primary device-primary" disabled={busy || !consent}>
                {busy ? "正在连接…" : "开启云同步"}
              </button>
            </form>
          ) : flow === "key" ? (
            <div className="device-form">
              <p className="device-help">连接其他设备时需要此密钥，请保存到密码管理器。遗失后无法恢复云端加密内容。</p>
              <label>
                恢复密钥
                <textarea
                  className="device-recovery"
                  readOnly
                  value={shownKey}
                  onFocus={(e) => e.currentTarget.select()}
                  onCopy={(e) => {
                    e.preventDefault();
                    copyKey();
                  }}
                />
              </label>
              <button type="button" className="primary device-primary" disabled={busy} onClick={copyKey}>
                复制密钥
              </button>
            </div>
          ) : session ? (
            <PairingView
              key={generation.current}
              session={session}
              notify={notify}
              completed={pairingCompleted}
              renew={startPairing}
              shown={panelShown}
            />
          ) : (
            <div className="device-form device-pairing">
              <div className="device-qr-placeholder" role="status" aria-busy={busy}>
                {busy ? (
                  <>
                    <span className="device-qr-spinner" aria-hidden="true" />
                    正在生成二维码…
                  </>
                ) : (
                  <>
                    二维码暂未生成
                    <button type="button" onClick={startPairing}>
                      重新生成二维码
                    </button>
                  </>
                )}
              </div>
            </div>
          )}
        </section>
      ) : (
        <>
          {signedIn && status ? (
            <div className="device-sync-options">
              <Switch
                title="云同步"
                detail={syncDetail(status)}
                detailClass="device-sync-detail"
                checked={status.enabled}
                disabled={busy}
                onToggle={toggleSync}
              />
              <Switch
                title="自动接收"
                detail="将其他设备的新内容写入系统剪贴板"
                checked={settings.autoReceiveClipboard}
                disabled={busy || !status.enabled}
                onToggle={toggleAutoReceive}
              />
            </div>
          ) : null}
          <div className="device-summary">
            <span>你的设备</span>
            <span>
              {listed.length} 台{signedIn ? "云端连接设备" : "本机设备"}
            </span>
          </div>
          <div className="devices-list">
            {listed.map((device) => {
              const up = deviceOnline(online, device, now);
              const grantEnd = device.isLocal
                ? (device.temporaryExpiresAt ?? status?.temporaryExpiresAt ?? null)
                : device.temporaryExpiresAt;
              const showsGrant = device.temporaryExpiresAt != null || (device.isLocal && temporary);
              return (
                <div className="device-row" key={device.id}>
                  <span className="device-icon">
                    <Icon name={kindIcon(device.deviceType)} />
                  </span>
                  <div className="device-description">
                    <div className="device-name">{device.name}</div>
                    <div className="device-system">{systemLabel(device.platform, device.systemVersion)}</div>
                    {device.isLocal ? null : (
                      <div className="device-sync">
                        {device.lastSeen ? `最近连接 · ${formatDateTime(device.lastSeen)}` : "已连接云同步"}
                      </div>
                    )}
                  </div>
                  <div className="device-badges">
                    {device.isLocal ? <span className="device-local-badge">本机</span> : null}
                    {showsGrant ? (
                      <span
                        className="device-temporary-badge"
                        title={grantEnd != null ? `临时授权至 ${formatDateTime(grantEnd)}` : undefined}
                      >
                        临时
                      </span>
                    ) : null}
                    <span className={`device-status ${up ? "online" : "offline"}`}>{up ? "已连接" : "未连接"}</span>
                  </div>
                </div>
              );
            })}
          </div>
          {signedIn && status && listed.length === 0 ? (
            <p className="device-help">
              {status.enabled ? "正在读取云端设备名册…" : "开启云同步后，本机会加入设备名册。"}
            </p>
          ) : null}
          {/* The roster belongs to an account: signed out, an error read for the last one is not shown. */}
          {signedIn && directory?.error ? (
            <div className="group-error" role="alert">
              设备名册暂未更新：{directory.error}
            </div>
          ) : null}
          {signedIn && status ? (
            <div className="device-account-tools">
              {status.enabled ? (
                <button
                  type="button"
                  disabled={busy || status.historyDownloading}
                  onClick={() =>
                    run(async () => {
                      await invokeDesktop("cloud_download_history");
                      notifyRef.current("开始下载云端历史，不会改动系统剪贴板");
                    })
                  }
                >
                  {status.historyDownloading ? "正在下载历史…" : "下载历史内容"}
                </button>
              ) : null}
              {status.enabled ? (
                <button
                  type="button"
                  disabled={busy}
                  onClick={() =>
                    run(async () => {
                      await invokeDesktop("cloud_sync_now");
                      notifyRef.current("已请求立即同步");
                    })
                  }
                >
                  立即同步
                </button>
              ) : null}
              {status.keyReady ? (
                <button
                  type="button"
                  disabled={busy}
                  onClick={() =>
                    run(async () => {
                      const shown = await invokeDesktop<string>("cloud_recovery_key");
                      setShownKey(shown);
                      setFlow("key");
                      notifyRef.current("恢复密钥已显示，请妥善保存");
                    })
                  }
                >
                  恢复密钥
                </button>
              ) : null}
              {temporary ? null : (
                <button type="button" disabled={busy} onClick={startPairing}>
                  扫码连接
                </button>
              )}
              <button
                type="button"
                className="device-logout"
                disabled={busy}
                onClick={() =>
                  run(async () => {
                    await invokeDesktop("cloud_disable", { logout: true });
                    setShownKey("");
                    setRecoveryInput("");
                    setConsent(false);
                    setFlow(null);
                    notifyRef.current("已退出账号");
                  })
                }
              >
                退出账号
              </button>
            </div>
          ) : null}
          {temporary && status?.temporaryExpiresAt != null ? (
            <p className="device-help">临时授权至 {formatDateTime(status.temporaryExpiresAt)}，到期断开云同步。</p>
          ) : null}
          {status?.historyDownloading ? (
            <p className="device-help" role="status">
              正在下载历史内容，完成后保留在本机；系统剪贴板不会被旧记录覆盖。
            </p>
          ) : null}
          {status?.historyError ? (
            <div className="group-error" role="alert">
              历史下载暂未完成：{status.historyError}，正在重试。
            </div>
          ) : null}
          <details className="device-explainer">
            <summary>同步说明</summary>
            <p>
              文字、链接、富文本和原图在本机加密后传输。收藏和分组同步到同账号设备；首次以最先开启同步的电脑为准。单条删除在
              10
              秒撤销期结束后同步，自动过期也同步；清理普通历史只影响本机，收藏及有效分组内记录会保留。旧历史不会自动覆盖系统剪贴板。
            </p>
            <p>
              设备列表独立读取当前账号的云端名册，新设备加入会自动更新。正常退出会移除设备，异常断线约 90
              秒后移除。当前连接开发环境。
            </p>
          </details>
        </>
      )}
      {shownError ? (
        <div className="group-error" role="alert">
          {shownError}
        </div>
      ) : null}
    </div>
  );
}
