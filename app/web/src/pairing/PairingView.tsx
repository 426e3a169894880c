import type { Notify } from "../ui/Toast";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../host/bridge";
import { secondsLeft } from "../devices/devicesModel";
import { Icon } from "../ui/Icon";
import type { PairState, StepResult } from "./session";
import { madeQrImage, qrImage } from "./qrImage";

// What the view needs of a pairing session.
export interface ViewSession {
  readonly qr: string;
  readonly state: PairState;
  readonly confirmationRequested: boolean;
  activate(): Promise<void>;
  pause(): Promise<void>;
  tick(): Promise<StepResult>;
  select(source: "desktop" | "phone"): Promise<void>;
  confirm(): Promise<unknown>;
  close(): Promise<void>;
}

export interface PairingViewProps {
  session: ViewSession;
  notify: Notify;
  completed: () => void;
  renew: () => void;
  // Whether the panel is on screen ("panel_shown" / "panel_hidden").
  shown?: boolean;
}

const TICK_MS = 500;
const CLOCK_MS = 1_000;

function outcomeNotice(result: StepResult, state: PairState): string {
  if (result === "noop") return "两台设备均已认证，无需重复操作";
  if (state.decision?.kind === "temporary") return "已完成临时授权，有效期 24 小时";
  return "密钥认证成功";
}

// The QR code with its countdown, the choices the pairing asks for and its outcome.
export function PairingView({ session, notify, completed, renew, shown = true }: PairingViewProps) {
  const [image, setImage] = useState(() => madeQrImage(session));
  const [state, setState] = useState<PairState>(session.state);
  const [requested, setRequested] = useState(session.confirmationRequested);
  // A poll's failure goes with the next good poll; a refused action, a failed activation or QR image
  // stays until the pairing moves on (another revision) or the next action.
  const [tickError, setTickError] = useState("");
  const [actionError, setActionError] = useState("");
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  const props = useRef({ notify, completed });
  props.current = { notify, completed };
  const run = useRef({
    left: false,
    ready: false,
    tickMarker: 0,
    ticks: 0,
    action: false,
    completed: false,
    lastNotified: "",
    lastAfterExpiry: false,
    actionRevision: 0 as number | undefined,
  });

  const failAction = useCallback(
    (failure: unknown) => {
      const text = errorText(failure);
      run.current.actionRevision = session.state.revision;
      setActionError(text);
      props.current.notify(text, "error");
    },
    [session],
  );

  const show = useCallback(() => {
    setState({ ...session.state });
    setRequested(session.confirmationRequested);
  }, [session]);

  const tick = useCallback(async () => {
    const r = run.current;
    if (r.left || !r.ready || r.tickMarker !== 0 || r.action || r.completed) return;
    const expiresAt = session.state.expiresAt;
    if (typeof expiresAt !== "number" || Date.now() >= expiresAt) {
      if (r.lastAfterExpiry) return;
      r.lastAfterExpiry = true;
    }
    const marker = ++r.ticks;
    r.tickMarker = marker;
    try {
      const result = await session.tick();
      if (r.left) return;
      show();
      setTickError("");
      if (session.state.revision !== r.actionRevision) setActionError("");
      r.lastNotified = "";
      if (result !== "waiting" && !r.completed) {
        r.completed = true;
        props.current.notify(outcomeNotice(result, session.state));
        props.current.completed();
      }
    } catch (failure) {
      if (r.left) return;
      const at = session.state.expiresAt;
      if (typeof at === "number" && Date.now() < at) {
        const text = errorText(failure);
        setTickError(text);
        if (text !== r.lastNotified) {
          r.lastNotified = text;
          props.current.notify(text, "error");
        }
      }
    } finally {
      if (r.tickMarker === marker) r.tickMarker = 0;
    }
  }, [session, show]);

  useEffect(() => {
    const r = run.current;
    r.left = false;
    qrImage(session).then(
      (url) => {
        if (!r.left) setImage(url);
      },
      (failure: unknown) => {
        if (!r.left) failAction(failure);
      },
    );
    const ticker = setInterval(() => void tick(), TICK_MS);
    const clock = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => {
      r.left = true;
      clearInterval(ticker);
      clearInterval(clock);
      session.close().catch(() => {});
    };
  }, [session, tick, failAction]);

  const left = secondsLeft(state.expiresAt, now);
  // Sync is paused only while the view is on screen and its code is valid; a hidden panel or an
  // expired code lets it run. The first poll waits for the first activation, so it runs paused.
  const pausing = shown && left > 0;
  useEffect(() => {
    const r = run.current;
    if (r.left) return;
    if (!pausing) {
      session.pause().catch(() => {});
      r.ready = true;
      return;
    }
    session
      .activate()
      .catch((failure: unknown) => {
        if (!r.left) failAction(failure);
      })
      .finally(() => {
        if (r.ready) return;
        r.ready = true;
        void tick();
      });
  }, [session, pausing, tick, failAction]);

  const act = async (action: () => Promise<unknown>) => {
    const r = run.current;
    if (r.action || r.completed || r.left) return;
    r.action = true;
    setBusy(true);
    try {
      setActionError("");
      await action();
      if (r.left) return;
      show();
    } catch (failure) {
      if (r.left) return;
      show();
      failAction(failure);
    } finally {
      r.action = false;
      r.tickMarker = 0;
      if (!r.left) setBusy(false);
    }
  };

  const decision = state.decision;
  const moving = state.phone !== undefined && (decision?.kind === "temporary" || decision?.kind === "permanent-key");
  // Only the user's own click reads as confirmed, never the service's word alone.
  const confirmed = requested;
  const error = actionError || tickError;

  const joined = state.phone !== undefined;
  const choosing = decision?.kind === "choose-source";
  // What the phone's scan added below the QR code is brought into view as it appears.
  const stepRef = useRef<HTMLDivElement>(null);
  const step = `${choosing}:${moving}:${error}`;
  useEffect(() => {
    if (joined) stepRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [joined, step]);

  return (
    <div className={joined ? "device-form device-pairing joined" : "device-form device-pairing"}>
      <div className="device-qr-frame">
        {image ? <img src={image} width={216} height={216} alt="用已认证的 iPhone 扫描，或向 iPhone 授权" /> : null}
        {left === 0 ? (
          <div className="device-qr-expiry">
            <button
              type="button"
              className="device-qr-refresh"
              aria-label="刷新二维码"
              title="刷新二维码"
              onClick={renew}
            >
              <Icon name="refresh-cw" />
            </button>
          </div>
        ) : null}
      </div>
      <p className="device-help" role="status">
        {left === 0
          ? "二维码已过期"
          : joined
            ? `iPhone 已扫码 · ${left} 秒后失效`
            : `请用 iPhone 扫码 · ${left} 秒后失效`}
      </p>
      <p className="device-help">至少一端已登录并完成密钥认证。扫码后需确认授权，恢复密钥不会明文传输。</p>
      {choosing || moving || error ? (
        <div className="device-form device-pairing-step" ref={stepRef}>
          {choosing ? (
            <div className="device-form device-source-choice">
              <p>选择提供云端数据的设备：</p>
              <button
                type="button"
                disabled={busy || left === 0}
                onClick={() => void act(() => session.select("desktop"))}
              >
                使用此电脑的账号
              </button>
              <button
                type="button"
                disabled={busy || left === 0}
                onClick={() => void act(() => session.select("phone"))}
              >
                使用 iPhone 的账号
              </button>
            </div>
          ) : null}
          {moving ? (
            <>
              <p>
                {decision?.source === "desktop" ? "由此电脑向 iPhone 授权" : "由 iPhone 向此电脑授权"}
                {" · "}
                {decision?.kind === "temporary" ? "24 小时，到期断开云同步" : "同账号密钥认证"}
              </p>
              <button
                type="button"
                className="primary device-primary"
                disabled={busy || left === 0 || confirmed}
                onClick={() => void act(() => session.confirm())}
              >
                {confirmed ? "已确认，正在连接…" : "确认授权与连接"}
              </button>
            </>
          ) : null}
          {error ? (
            <div className="group-error" role="alert">
              {error}
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
