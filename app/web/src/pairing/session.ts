// The desktop's side of QR pairing: the session's keys, its signed requests through the back
// end, the channel with the phone, the key hand-over in either direction and the installation of
// the result. PairingSessionCache keeps one session made ahead of time.
//
// Secrets: the exchange pair cannot be exported; the signing pair can, for the private scalar
// that the back end needs at installation. Byte arrays holding secrets are zero-filled after use;
// texts cannot be wiped and are dropped. Nothing here logs.
import { invokeDesktop } from "../host/bridge";
import { joinLabel, pairingContextLabel, vaultPurpose, vaultText } from "virtual:build-constants";
import { base64urlDecode, base64urlEncode, fromUtf8, hexSha256, random32, utf8, wipe } from "./encoding";
import { deriveRequestKey, importRequestKey, signRequest, type SignedRequest } from "./signing";

export interface PairingDeps {
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  now: () => number;
  crypto: Crypto;
}

export function defaultDeps(): PairingDeps {
  return { invoke: invokeDesktop, now: () => Date.now(), crypto: globalThis.crypto };
}

export interface PairContext {
  deviceId: string;
  environment: string;
  hasKey: boolean;
  ownerId: string | null;
}

export interface PairDecision {
  kind?: "choose-source" | "noop" | "blocked" | "temporary" | "permanent-key" | string;
  source?: "desktop" | "phone" | string;
  target?: "desktop" | "phone" | string;
  ownerId?: string | null;
  sourceDeviceId?: string | null;
  targetDeviceId?: string | null;
  targetOwnerId?: string | null;
}

export interface SealedValue {
  v: number;
  nonce: string;
  ciphertext: string;
}

export interface PairState {
  version?: number;
  environment?: string;
  id?: string;
  state?: string;
  expiresAt?: number;
  revision?: number;
  desktop?: { deviceId?: string; ownerId?: string | null; signingKey?: string; tokenHash?: string };
  phone?: { publicKey?: string };
  decision?: PairDecision;
  hello?: string;
  confirmations?: { desktop?: boolean; phone?: boolean };
  envelope?: SealedValue;
  vault?: SealedValue;
  receipt?: { expiresAt?: number };
}

export type StepResult = "waiting" | "noop" | "source-complete" | "installed";

export const CHANGED = "扫码服务或账号状态已变化，请重新打开二维码";
export const NO_PHONE = "等待手机扫码";
export const HELLO_MISMATCH = "手机配对校验未通过，请重新扫码";
export const CANCELLED = "配对已取消，请刷新二维码";
export const BLOCKED = "至少一端需要先登录并完成云端密钥认证";
export const EXPIRED = "二维码已过期，请刷新";
export const BAD_VAULT = "云端密钥校验数据无效";
export const KEY_CHECK_FAILED = "恢复密钥校验失败";
export const CLOSED = "配对已关闭，请重新扫码";
export const HOLDS_KEY = "此电脑已登录并保存恢复密钥，请先退出账号再接受临时授权";
const BAD_KEY = "恢复密钥格式不正确";
const BAD_REPLY = "扫码响应格式无效";

// A session handed out by the cache must have more than this left.
export const SESSION_RESERVE_MS = 90_000;
// The service gives a QR session five minutes and accepts a signed request whose time is up to
// five minutes off its clock: an end time further ahead than both together is not a real one.
export const SESSION_MS = 300_000;
export const CLOCK_SLACK_MS = 300_000;

// The twelve members both sides bind the channel and the hello to; a missing one is null.
export function contextText(environment: string, id: string, publicKey: string, state: PairState): string {
  if (!state.decision || !state.phone) throw new Error(NO_PHONE);
  const d = state.decision;
  const or = (value: unknown) => (value === undefined ? null : value);
  return JSON.stringify([
    pairingContextLabel,
    environment,
    id,
    or(state.expiresAt),
    publicKey,
    or(state.phone.publicKey),
    or(d.kind),
    or(d.source),
    or(d.ownerId),
    or(d.sourceDeviceId),
    or(d.targetDeviceId),
    or(d.targetOwnerId),
  ]);
}

export function qrText(
  environment: string,
  id: string,
  publicKey: string,
  bootstrap: Uint8Array,
  expiresAt: number | undefined,
): string {
  return JSON.stringify({
    v: 2,
    environment,
    pairId: id,
    desktopPublicKey: publicKey,
    bootstrap: base64urlEncode(bootstrap),
    expiresAt,
  });
}

export async function hmacBytes(crypto: Crypto, key: Uint8Array, text: string): Promise<Uint8Array> {
  const imported = await crypto.subtle.importKey(
    "raw",
    key as Uint8Array<ArrayBuffer>,
    { name: "HMAC", hash: "SHA-256" },
    false,
    ["sign"],
  );
  return new Uint8Array(await crypto.subtle.sign("HMAC", imported, utf8(text)));
}

// ECDH with the phone's raw point, then HKDF-SHA-256 (salt: the QR secret, info: the context).
export async function deriveChannel(
  crypto: Crypto,
  exchangePrivate: CryptoKey,
  phonePublicKey: string,
  bootstrap: Uint8Array,
  context: string,
): Promise<CryptoKey> {
  const point = base64urlDecode(phonePublicKey);
  const peer = await crypto.subtle.importKey(
    "raw",
    point as Uint8Array<ArrayBuffer>,
    { name: "ECDH", namedCurve: "P-256" },
    false,
    [],
  );
  const bits = new Uint8Array(await crypto.subtle.deriveBits({ name: "ECDH", public: peer }, exchangePrivate, 256));
  try {
    const material = await crypto.subtle.importKey("raw", bits, "HKDF", false, ["deriveKey"]);
    return await crypto.subtle.deriveKey(
      { name: "HKDF", hash: "SHA-256", salt: bootstrap as Uint8Array<ArrayBuffer>, info: utf8(context) },
      material,
      { name: "AES-GCM", length: 256 },
      false,
      ["encrypt", "decrypt"],
    );
  } finally {
    wipe(bits);
  }
}

export const vaultAad = (environment: string, owner: string | null | undefined) =>
  `${environment}:${owner ?? ""}:${vaultPurpose}`;

async function gcmOpen(crypto: Crypto, key: CryptoKey, sealed: SealedValue, aad: string): Promise<Uint8Array> {
  const iv = base64urlDecode(sealed.nonce);
  return new Uint8Array(
    await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: iv as Uint8Array<ArrayBuffer>, additionalData: utf8(aad) },
      key,
      base64urlDecode(sealed.ciphertext) as Uint8Array<ArrayBuffer>,
    ),
  );
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export class PairingSession {
  environment = "";
  id = "";
  bootstrap: Uint8Array = new Uint8Array(32);
  token = "";
  publicKey = "";
  state: PairState = {};
  completion: StepResult | null = null;
  active = false;
  envelope: SealedValue | null = null;
  receivedKey: string | null = null;
  stopped = false;
  installed = false;
  confirmationRequested = false;
  // The context the user confirmed (after the click, a valid hello and a successful confirm):
  // the key moves or a result is installed only while the service still describes it.
  confirmedContext: string | null = null;
  pairContext: PairContext | null = null;

  private exchange!: CryptoKeyPair;
  private signing!: CryptoKeyPair;
  private requestKey!: CryptoKey;
  private requestKeyText: string | null = null;
  private advancing: Promise<StepResult> | null = null;
  private closed = false;
  // Whether the view wants the sync thread paused, and the one activity call chain that follows it.
  private wanted = false;
  private settling: Promise<void> | null = null;
  // A hello that failed its check: the pairing stays refused until the phone sends another.
  private refusedHello: string | null = null;

  private constructor(private readonly deps: PairingDeps) {}

  static async create(deps: PairingDeps = defaultDeps()): Promise<PairingSession> {
    const session = new PairingSession(deps);
    const { crypto } = deps;
    const [context, exchange, signing] = await Promise.all([
      deps.invoke<PairContext>("cloud_pair_context"),
      crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]) as Promise<CryptoKeyPair>,
      crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, [
        "sign",
        "verify",
      ]) as Promise<CryptoKeyPair>,
    ]);
    if (!isObject(context) || typeof context.environment !== "string") throw new Error(CHANGED);
    session.pairContext = context;
    session.environment = context.environment;
    session.exchange = exchange;
    session.signing = signing;
    session.publicKey = base64urlEncode(await crypto.subtle.exportKey("raw", exchange.publicKey));
    const signingKey = base64urlEncode(await crypto.subtle.exportKey("raw", signing.publicKey));
    session.id = base64urlEncode(random32(crypto));
    session.token = base64urlEncode(random32(crypto));
    session.bootstrap = random32(crypto);

    // The request key is derived once; its text leaves the page only with "/pair/create".
    const jwk = await crypto.subtle.exportKey("jwk", signing.privateKey);
    const secret = base64urlDecode(jwk.d ?? "");
    let keyBytes: Uint8Array | null = null;
    try {
      keyBytes = await deriveRequestKey(crypto, secret);
      session.requestKeyText = base64urlEncode(keyBytes);
      session.requestKey = await importRequestKey(crypto, keyBytes);
    } finally {
      wipe(secret);
      wipe(keyBytes);
    }

    const joinProof = await session.hmac(joinLabel);
    let joinHash: string;
    try {
      joinHash = await hexSha256(crypto, joinProof);
    } finally {
      wipe(joinProof);
    }
    const body = {
      ...context,
      id: session.id,
      publicKey: session.publicKey,
      signingKey,
      tokenHash: await hexSha256(crypto, utf8(session.token)),
      joinHash,
    };
    try {
      session.state = await session.request("/pair/create", body);
    } finally {
      session.requestKeyText = null;
    }
    const s = session.state;
    const ownerMatches =
      s.desktop !== undefined && s.desktop.ownerId !== undefined && s.desktop.ownerId === (context.ownerId ?? null);
    const valid =
      s.version === 2 &&
      s.environment === context.environment &&
      s.id === session.id &&
      s.desktop?.deviceId === context.deviceId &&
      ownerMatches &&
      Number.isInteger(s.expiresAt) &&
      (s.expiresAt as number) > deps.now() &&
      (s.expiresAt as number) <= deps.now() + SESSION_MS + CLOCK_SLACK_MS;
    if (!valid) {
      await session.close().catch(() => {});
      throw new Error(CHANGED);
    }
    return session;
  }

  get qr(): string {
    return qrText(this.environment, this.id, this.publicKey, this.bootstrap, this.state.expiresAt);
  }

  hmac(text: string): Promise<Uint8Array> {
    return hmacBytes(this.deps.crypto, this.bootstrap, text);
  }

  context(): string {
    return contextText(this.environment, this.id, this.publicKey, this.state);
  }

  channel(): Promise<CryptoKey> {
    const phoneKey = this.state.phone?.publicKey;
    if (typeof phoneKey !== "string") throw new Error(NO_PHONE);
    return deriveChannel(this.deps.crypto, this.exchange.privateKey, phoneKey, this.bootstrap, this.context());
  }

  // Signs and sends one request; an answer older than the state held is ignored.
  async request(path: string, body: unknown): Promise<PairState> {
    const { crypto } = this.deps;
    const raw = JSON.stringify(body);
    const time = Math.floor(this.deps.now());
    const nonce = base64urlEncode(random32(crypto));
    const { signature } = await signRequest(crypto, this.requestKey, this.environment, path, raw, time, nonce);
    const request: SignedRequest = {
      path,
      raw,
      time,
      nonce,
      signature,
      requestKey: path === "/pair/create" ? this.requestKeyText : null,
    };
    const reply = await this.deps.invoke<unknown>("cloud_pair_request", { ...request });
    if (!isObject(reply)) throw new Error(BAD_REPLY);
    const next = reply as PairState;
    return (next.revision ?? 0) >= (this.state.revision ?? 0) ? next : this.state;
  }

  async select(source: "desktop" | "phone"): Promise<void> {
    // A new source is a new decision: what was confirmed for the last one does not carry over.
    this.confirmationRequested = false;
    this.confirmedContext = null;
    this.state = await this.request("/pair/select", { id: this.id, side: "desktop", source });
  }

  async confirm(): Promise<StepResult | undefined> {
    if (this.stopped) return undefined;
    const d = this.state.decision;
    // The back end refuses a temporary grant onto a desktop that holds its own key: refuse before
    // the phone is told to send anything.
    if (d?.kind === "temporary" && d.target === "desktop" && this.pairContext?.hasKey) throw new Error(HOLDS_KEY);
    this.confirmationRequested = true;
    if (!this.state.hello) return undefined;
    const context = await this.checkedHello();
    this.state = await this.request("/pair/confirm", { id: this.id, side: "desktop" });
    this.confirmedContext = context;
    return this.advance();
  }

  // The context text once the phone's hello proves the QR secret for it; a wrong hello withdraws
  // the user's confirmation, so that nothing reads as confirmed that the service refused.
  private async checkedHello(): Promise<string> {
    const context = this.context();
    const proof = await this.hmac(context);
    const expected = base64urlEncode(proof);
    wipe(proof);
    if (this.state.hello !== expected) {
      this.refusedHello = this.state.hello ?? null;
      this.confirmationRequested = false;
      throw new Error(HELLO_MISMATCH);
    }
    return context;
  }

  // Raises the pause of the sync thread ("cloud_pair_activity") while the view is shown and the
  // QR code is valid; pause() lowers it. Calls go one at a time, so the counter stays balanced.
  activate(): Promise<void> {
    this.wanted = true;
    return this.settle();
  }

  pause(): Promise<void> {
    this.wanted = false;
    return this.settle();
  }

  private settle(): Promise<void> {
    if (this.settling) return this.settling;
    const target = () => this.wanted && !this.stopped;
    if (target() === this.active) return Promise.resolve();
    this.settling = (async () => {
      try {
        do {
          const want = target();
          await this.deps.invoke("cloud_pair_activity", { active: want });
          this.active = want;
        } while (target() !== this.active);
      } finally {
        this.settling = null;
      }
    })();
    return this.settling;
  }

  async tick(): Promise<StepResult> {
    if (this.stopped) return "waiting";
    if (this.completion) return this.completion;
    this.state = await this.request("/pair/state", { id: this.id, side: "desktop" });
    if (this.confirmationRequested && this.state.hello && this.confirmedContext === null) {
      if (this.state.confirmations?.desktop !== true) {
        await this.confirm();
      } else {
        // The service recorded the confirmation whose answer was lost on the way back.
        this.confirmedContext = await this.checkedHello();
      }
    }
    return this.advance();
  }

  advance(): Promise<StepResult> {
    if (this.completion) return Promise.resolve(this.completion);
    if (this.advancing) return this.advancing;
    const step = this.progress()
      .then((result) => {
        if (result !== "waiting" && !this.completion) this.completion = result;
        return this.completion ?? result;
      })
      .finally(() => {
        if (this.advancing === step) this.advancing = null;
      });
    this.advancing = step;
    return step;
  }

  // Whether the service still describes what the user confirmed.
  private confirmed(): boolean {
    if (this.confirmedContext === null) return false;
    try {
      return this.context() === this.confirmedContext;
    } catch {
      return false;
    }
  }

  private async progress(): Promise<StepResult> {
    if (this.stopped) return "waiting";
    const s = this.state;
    const d = s.decision;
    if (s.state === "cancelled") throw new Error(CANCELLED);
    if (d?.kind === "noop") return "noop";
    if (d?.kind === "blocked") throw new Error(BLOCKED);
    if (s.state === "consumed") {
      if (!this.confirmed()) return "waiting";
      if (d?.source === "desktop") return "source-complete";
      await this.install();
      return "installed";
    }
    if (typeof s.expiresAt !== "number" || this.deps.now() >= s.expiresAt) throw new Error(EXPIRED);
    if (s.hello !== undefined && s.hello === this.refusedHello) throw new Error(HELLO_MISMATCH);
    if (!(s.confirmations?.desktop === true && s.confirmations?.phone === true)) return "waiting";
    if (!this.confirmed()) return "waiting";
    if (d?.source === "desktop" && !s.envelope) {
      if (!this.envelope) this.envelope = await this.sealKey();
      this.state = await this.request("/pair/key", { id: this.id, side: "desktop", envelope: this.envelope });
      return "waiting";
    }
    if (d?.target === "desktop" && s.envelope) {
      await this.receive();
      if (this.stopped) return "waiting";
      this.state = await this.request("/pair/finish", { id: this.id, side: "desktop" });
      await this.install();
      return "installed";
    }
    return "waiting";
  }

  private async sealKey(): Promise<SealedValue> {
    const { crypto } = this.deps;
    const text = await this.deps.invoke<string>("cloud_pair_key");
    const key = base64urlDecode(typeof text === "string" ? text : "");
    try {
      if (key.length !== 32) throw new Error(BAD_KEY);
      const context = this.context();
      const channel = await this.channel();
      const nonce = crypto.getRandomValues(new Uint8Array(12));
      const sealed = await crypto.subtle.encrypt(
        { name: "AES-GCM", iv: nonce, additionalData: utf8(context) },
        channel,
        key as Uint8Array<ArrayBuffer>,
      );
      return { v: 1, nonce: base64urlEncode(nonce), ciphertext: base64urlEncode(sealed) };
    } finally {
      wipe(key);
    }
  }

  async receive(): Promise<void> {
    if (this.receivedKey !== null) return;
    const { crypto } = this.deps;
    const e = this.state.envelope;
    const v = this.state.vault;
    if (!isObject(e) || !isObject(v) || e.v !== 1 || v.v !== 1) throw new Error(BAD_VAULT);
    const context = this.context();
    const channel = await this.channel();
    let key: Uint8Array | null = null;
    try {
      key = await gcmOpen(crypto, channel, e, context);
      if (key.length !== 32) throw new Error(KEY_CHECK_FAILED);
      let opened = false;
      try {
        const vaultKey = await crypto.subtle.importKey("raw", key as Uint8Array<ArrayBuffer>, "AES-GCM", false, [
          "decrypt",
        ]);
        const plain = await gcmOpen(crypto, vaultKey, v, vaultAad(this.environment, this.state.decision?.ownerId));
        opened = fromUtf8(plain) === vaultText;
        wipe(plain);
      } catch {
        opened = false;
      }
      if (!opened) throw new Error(KEY_CHECK_FAILED);
      this.receivedKey = base64urlEncode(key);
    } finally {
      wipe(key);
    }
  }

  async install(): Promise<void> {
    if (this.stopped) throw new Error(CLOSED);
    if (this.installed) return;
    await this.receive();
    // Closing during the receive drops what it received; nothing is installed after it.
    if (this.stopped || this.receivedKey === null) throw new Error(CLOSED);
    const jwk = await this.deps.crypto.subtle.exportKey("jwk", this.signing.privateKey);
    await this.deps.invoke("cloud_pair_install", {
      id: this.id,
      key: this.receivedKey,
      token: this.token,
      signingSecret: jwk.d,
    });
    this.installed = true;
  }

  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    this.stopped = true;
    this.settle().catch(() => {});
    const pending = this.state.state === "pending";
    wipe(this.bootstrap);
    this.receivedKey = null;
    this.envelope = null;
    this.token = "";
    if (pending) await this.request("/pair/cancel", { id: this.id, side: "desktop" });
  }

  // Milliseconds left before the QR code expires (negative once it has).
  left(now = this.deps.now()): number {
    return typeof this.state.expiresAt === "number" ? this.state.expiresAt - now : -1;
  }
}

interface CacheEntry {
  promise: Promise<PairingSession>;
  session: PairingSession | null;
  failed: boolean;
}

export class PairingSessionCache {
  private entry: CacheEntry | null = null;

  constructor(
    private readonly create: () => Promise<PairingSession> = () => PairingSession.create(),
    private readonly now: () => number = () => Date.now(),
  ) {}

  prepare(): void {
    if (this.entry) return;
    const entry: CacheEntry = { promise: this.create(), session: null, failed: false };
    entry.promise.then(
      (session) => {
        entry.session = session;
      },
      () => {
        entry.failed = true;
      },
    );
    this.entry = entry;
  }

  private stale(entry: CacheEntry): boolean {
    return entry.session !== null && (entry.session.state.expiresAt ?? 0) - this.now() <= SESSION_RESERVE_MS;
  }

  take(): Promise<PairingSession> {
    if (this.entry && (this.entry.failed || this.stale(this.entry))) this.clear();
    this.prepare();
    const promise = this.entry!.promise;
    this.entry = null;
    return promise;
  }

  refresh(): void {
    if (!this.entry) return;
    if (this.entry.failed) {
      this.entry = null;
    } else if (this.stale(this.entry)) {
      this.clear();
      this.prepare();
    }
  }

  // A session still being made is closed when it arrives.
  clear(): void {
    const entry = this.entry;
    this.entry = null;
    if (!entry) return;
    entry.promise.then(
      (session) => session.close().catch(() => {}),
      () => {},
    );
  }

  get held(): boolean {
    return this.entry !== null;
  }
}
