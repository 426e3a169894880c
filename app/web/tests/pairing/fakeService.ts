// An in-memory pairing service and the back end's pairing commands, written with node:crypto
// alone, for the page's pairing tests. The service checks every request as the real one does:
// the canonical text rebuilt from the raw body's digest, the MAC under the side's request key, a
// fresh nonce and the side's turn; the back end's install checks the signing secret against the
// session's signing key, the token against its hash and the received key against the vault.
import {
  createCipheriv,
  createDecipheriv,
  createECDH,
  createHash,
  createHmac,
  randomBytes,
  timingSafeEqual,
} from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

/* eslint-disable @typescript-eslint/no-explicit-any */
type Json = any;

export const constants: Record<string, string> = JSON.parse(
  readFileSync(fileURLToPath(new URL("../../../../config/build-constants.json", import.meta.url)), "utf8"),
);

const hex = (bytes: Buffer | string) => createHash("sha256").update(bytes).digest("hex");
export const fromB64 = (text: string) => Buffer.from(text.replace(/-/g, "+").replace(/_/g, "/"), "base64");
const b64url = (bytes: Buffer) => bytes.toString("base64url");
const vaultAad = (owner: string) => `${constants.environmentId}:${owner}:${constants.vaultPurpose}`;

export function sealVault(owner: string, key: Buffer): Json {
  const nonce = randomBytes(12);
  const cipher = createCipheriv("aes-256-gcm", key, nonce);
  cipher.setAAD(Buffer.from(vaultAad(owner), "utf8"));
  const ct = Buffer.concat([cipher.update(constants.vaultText, "utf8"), cipher.final(), cipher.getAuthTag()]);
  return { v: 1, nonce: nonce.toString("base64"), ciphertext: ct.toString("base64") };
}

export function opensVault(owner: string, key: Buffer, vault: Json): boolean {
  try {
    const data = fromB64(vault.ciphertext);
    const decipher = createDecipheriv("aes-256-gcm", key, fromB64(vault.nonce));
    decipher.setAAD(Buffer.from(vaultAad(owner), "utf8"));
    decipher.setAuthTag(data.subarray(data.length - 16));
    return (
      Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]).toString("utf8") ===
      constants.vaultText
    );
  } catch {
    return false;
  }
}

class Refusal extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
  ) {
    super(code);
  }
}

interface Pair {
  id: string;
  state: string;
  expiresAt: number;
  revision: number;
  desktop: Json;
  desktopKey: Buffer;
  joinHash: string;
  phone: Json | null;
  phoneKey: Buffer | null;
  decision: Json | null;
  chosen: boolean;
  hello: string | null;
  confirmDesktop: boolean;
  confirmPhone: boolean;
  envelope: Json | null;
  vault: Json | null;
  receipt: number | null;
}

export interface ServiceLog {
  path: string;
  side: string;
  raw: Json;
  // The service's clock and the time the request was signed with.
  at: number;
  time: number;
}

function decide(desktop: Json, phone: Json): Json {
  const ready = (s: Json) => s.ownerId != null && s.hasKey === true;
  const none = {
    source: null,
    target: null,
    ownerId: null,
    sourceDeviceId: null,
    targetDeviceId: null,
    targetOwnerId: null,
  };
  if (ready(desktop) && ready(phone)) {
    if (desktop.ownerId === phone.ownerId) return { ...none, kind: "noop", ownerId: desktop.ownerId };
    return { ...none, kind: "choose-source" };
  }
  if (ready(desktop)) return decideFrom("desktop", desktop, phone);
  if (ready(phone)) return decideFrom("phone", phone, desktop);
  return { ...none, kind: "blocked" };
}

function decideFrom(source: string, from: Json, to: Json): Json {
  return {
    kind: to.ownerId === from.ownerId ? "permanent-key" : "temporary",
    source,
    target: source === "desktop" ? "phone" : "desktop",
    ownerId: from.ownerId,
    sourceDeviceId: from.deviceId,
    targetDeviceId: to.deviceId,
    targetOwnerId: to.ownerId,
  };
}

export class FakePairingService {
  pairs = new Map<string, Pair>();
  vaults = new Map<string, Json>();
  nonces = new Set<string>();
  log: ServiceLog[] = [];
  refused: { path: string; code: string }[] = [];
  now: () => number = () => Date.now();
  lifetimeMs = 300_000;

  json(p: Pair): Json {
    const out: Json = {};
    if (p.phone)
      out.phone = {
        publicKey: p.phone.publicKey,
        deviceId: p.phone.deviceId,
        ownerId: p.phone.ownerId,
        tokenHash: p.phone.tokenHash,
      };
    if (p.decision) out.decision = p.decision;
    if (p.hello) out.hello = p.hello;
    if (p.envelope) out.envelope = p.envelope;
    if (p.vault) out.vault = p.vault;
    if (p.receipt !== null) out.receipt = { expiresAt: p.receipt };
    return {
      ...out,
      version: 2,
      environment: constants.environmentId,
      id: p.id,
      state: p.state,
      expiresAt: p.expiresAt,
      revision: p.revision,
      desktop: {
        deviceId: p.desktop.deviceId,
        ownerId: p.desktop.ownerId,
        signingKey: p.desktop.signingKey,
        tokenHash: p.desktop.tokenHash,
      },
      confirmations: { desktop: p.confirmDesktop, phone: p.confirmPhone },
    };
  }

  // One call of the RPC function: {p_key, p_mac, p_nonce, p_path, p_raw, p_time}.
  rpc(args: Json): { status: number; body: Json } {
    try {
      return { status: 200, body: this.handle(args) };
    } catch (error) {
      if (error instanceof Refusal) {
        this.refused.push({ path: args?.p_path, code: error.code });
        return { status: error.status, body: { error: error.code } };
      }
      throw error;
    }
  }

  private verify(key: Buffer, args: Json): void {
    const canonical = JSON.stringify([
      constants.requestLabel,
      constants.environmentId,
      args.p_path,
      args.p_time,
      args.p_nonce,
      hex(Buffer.from(args.p_raw, "utf8")),
    ]);
    const expected = createHmac("sha256", key).update(canonical, "utf8").digest();
    const given = fromB64(String(args.p_mac));
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) throw new Refusal(403, "BAD_SIGNATURE");
    if (Math.abs(this.now() - args.p_time) > 300_000) throw new Refusal(401, "REQUEST_STALE");
    if (this.nonces.has(args.p_nonce)) throw new Refusal(403, "NONCE_REUSED");
    this.nonces.add(args.p_nonce);
  }

  private handle(args: Json): Json {
    const path = args.p_path;
    if (
      typeof args.p_raw !== "string" ||
      !Number.isInteger(args.p_time) ||
      typeof args.p_nonce !== "string" ||
      !/^[A-Za-z0-9_-]{43}$/.test(args.p_nonce)
    )
      throw new Refusal(400, "BAD_REQUEST");
    const carriesKey = path === "/pair/create" || path === "/pair/join";
    if (carriesKey !== (typeof args.p_key === "string")) throw new Refusal(400, "BAD_REQUEST");
    const raw = JSON.parse(args.p_raw);
    if (path === "/pair/create") {
      const key = fromB64(args.p_key);
      if (key.length !== 32) throw new Refusal(400, "BAD_REQUEST");
      this.verify(key, args);
      if (
        raw.environment !== constants.environmentId ||
        typeof raw.deviceId !== "string" ||
        typeof raw.hasKey !== "boolean"
      )
        throw new Refusal(400, "BAD_REQUEST");
      for (const point of [raw.publicKey, raw.signingKey]) {
        const bytes = fromB64(String(point));
        if (bytes.length !== 65 || bytes[0] !== 4) throw new Refusal(400, "BAD_REQUEST");
      }
      if (
        !/^[0-9a-f]{64}$/.test(raw.tokenHash) ||
        !/^[0-9a-f]{64}$/.test(raw.joinHash) ||
        !/^[A-Za-z0-9_-]{43}$/.test(raw.id)
      )
        throw new Refusal(400, "BAD_REQUEST");
      const pair: Pair = {
        id: raw.id,
        state: "pending",
        expiresAt: this.now() + this.lifetimeMs,
        revision: 1,
        desktop: {
          deviceId: raw.deviceId,
          ownerId: raw.ownerId,
          hasKey: raw.hasKey,
          publicKey: raw.publicKey,
          signingKey: raw.signingKey,
          tokenHash: raw.tokenHash,
        },
        desktopKey: key,
        joinHash: raw.joinHash,
        phone: null,
        phoneKey: null,
        decision: null,
        chosen: false,
        hello: null,
        confirmDesktop: false,
        confirmPhone: false,
        envelope: null,
        vault: null,
        receipt: null,
      };
      this.pairs.set(pair.id, pair);
      this.log.push({ path, side: "desktop", raw, at: this.now(), time: args.p_time });
      return this.json(pair);
    }
    const pair = this.pairs.get(raw.id);
    if (!pair) throw new Refusal(404, "PAIR_UNAVAILABLE");
    const side = raw.side;
    if (side !== "desktop" && side !== "phone") throw new Refusal(400, "BAD_REQUEST");
    if (path === "/pair/join") {
      if (side !== "phone") throw new Refusal(400, "BAD_REQUEST");
      this.verify(fromB64(args.p_key), args);
    } else {
      const key = side === "desktop" ? pair.desktopKey : pair.phoneKey;
      if (!key) throw new Refusal(409, "PAIR_STATE_CONFLICT");
      this.verify(key, args);
    }
    this.log.push({ path, side, raw, at: this.now(), time: args.p_time });
    return this.step(pair, path, side, raw, args);
  }

  private step(p: Pair, path: string, side: string, raw: Json, args: Json): Json {
    const kind = p.decision?.kind;
    const now = this.now();
    if (path === "/pair/state") {
      if (p.state === "pending" && now >= p.expiresAt) throw new Refusal(410, "PAIR_EXPIRED");
      return this.json(p);
    }
    if (p.state === "consumed") throw new Refusal(409, "PAIR_ALREADY_FINISHED");
    if (now >= p.expiresAt) throw new Refusal(410, "PAIR_EXPIRED");
    const conflict = () => new Refusal(409, "PAIR_STATE_CONFLICT");
    const moving = kind === "temporary" || kind === "permanent-key";
    switch (path) {
      case "/pair/cancel":
        p.state = "cancelled";
        break;
      case "/pair/join": {
        if (p.phone) throw conflict();
        if (hex(fromB64(raw.join)) !== p.joinHash) throw new Refusal(403, "BAD_JOIN");
        p.phone = {
          deviceId: raw.deviceId,
          ownerId: raw.ownerId,
          hasKey: raw.hasKey,
          publicKey: raw.publicKey,
          tokenHash: raw.tokenHash,
        };
        p.phoneKey = fromB64(args.p_key);
        p.decision = decide(p.desktop, p.phone);
        p.chosen = p.decision.kind === "choose-source";
        break;
      }
      case "/pair/select":
        if (!p.chosen || p.envelope) throw conflict();
        if (raw.source === "desktop") p.decision = { ...decideFrom("desktop", p.desktop, p.phone), kind: "temporary" };
        else if (raw.source === "phone") p.decision = { ...decideFrom("phone", p.phone, p.desktop), kind: "temporary" };
        else throw new Refusal(400, "BAD_REQUEST");
        p.hello = null;
        p.confirmDesktop = false;
        p.confirmPhone = false;
        break;
      case "/pair/hello":
        if (side !== "phone") throw new Refusal(403, "WRONG_SIDE");
        if (!moving || p.envelope) throw conflict();
        p.hello = raw.hello;
        break;
      case "/pair/confirm":
        if (!moving || (side === "desktop" && !p.hello)) throw conflict();
        if (side === "desktop") p.confirmDesktop = true;
        else p.confirmPhone = true;
        break;
      case "/pair/key":
        if (!moving) throw conflict();
        if (side !== p.decision.source) throw new Refusal(403, "WRONG_SIDE");
        if (!(p.confirmDesktop && p.confirmPhone)) throw conflict();
        if (p.envelope) {
          if (JSON.stringify(p.envelope) === JSON.stringify(raw.envelope)) return this.json(p);
          throw conflict();
        }
        p.envelope = raw.envelope;
        p.vault = this.vaults.get(p.decision.ownerId) ?? null;
        break;
      case "/pair/finish":
        if (!moving) throw conflict();
        if (side !== p.decision.target) throw new Refusal(403, "WRONG_SIDE");
        if (!p.envelope) throw conflict();
        p.state = "consumed";
        if (kind === "temporary") p.receipt = now + 86_400_000;
        break;
      default:
        throw new Refusal(400, "BAD_REQUEST");
    }
    p.revision += 1;
    return this.json(p);
  }
}

const errorTexts: Record<string, string> = {
  PAIR_EXPIRED: "二维码已过期，请刷新",
  PAIR_UNAVAILABLE: "二维码已过期，请刷新",
  INVALID_LOGIN: "账号状态已变化，请重新连接",
  ACCOUNT_CHANGED: "账号状态已变化，请重新连接",
  ACTION_NOT_ALLOWED: "临时连接无权执行此操作",
  PAIR_ALREADY_FINISHED: "配对已结束，请刷新二维码",
  REQUEST_STALE: "此电脑的时间不准确，请校准系统时间后重试",
};

export interface DesktopAccount {
  deviceId: string;
  ownerId: string | null;
  recoveryKey: Buffer | null;
}

const pairPaths = [
  "/pair/create",
  "/pair/select",
  "/pair/confirm",
  "/pair/state",
  "/pair/key",
  "/pair/finish",
  "/pair/cancel",
];

// The back end's five pairing commands over the fake service.
export class FakePairingBackend {
  activity = 0;
  activityCalls: boolean[] = [];
  installs: Json[] = [];
  keyReads = 0;
  requests: Json[] = [];
  // Rewrites a reply before the page sees it (a lying service).
  rewrite: ((path: string, reply: Json) => Json) | null = null;
  // Scripted failures of the next calls of a command.
  failures = new Map<string, string[]>();

  constructor(
    readonly service: FakePairingService,
    public account: DesktopAccount,
  ) {}

  failNext(command: string, message: string): void {
    const list = this.failures.get(command) ?? [];
    list.push(message);
    this.failures.set(command, list);
  }

  async invoke(command: string, args: Json = {}): Promise<Json> {
    const failure = this.failures.get(command)?.shift();
    if (failure !== undefined) throw failure;
    switch (command) {
      case "cloud_pair_context": {
        const a = this.account;
        return {
          deviceId: a.deviceId,
          environment: constants.environmentId,
          hasKey: a.ownerId !== null && a.recoveryKey !== null,
          ownerId: a.ownerId,
        };
      }
      case "cloud_pair_request": {
        if (
          !pairPaths.includes(args.path) ||
          typeof args.raw !== "string" ||
          Buffer.byteLength(args.raw, "utf8") > 32_768
        )
          throw "无效的扫码请求";
        this.requests.push(JSON.parse(JSON.stringify(args)));
        const { status, body } = this.service.rpc({
          p_key: args.requestKey,
          p_mac: args.signature,
          p_nonce: args.nonce,
          p_path: args.path,
          p_raw: args.raw,
          p_time: args.time,
        });
        if (typeof body?.error === "string") throw errorTexts[body.error] ?? "扫码请求未完成，请重试或刷新二维码";
        if (status < 200 || status > 299) throw `扫码授权请求失败（HTTP ${status}），请稍后重试`;
        return this.rewrite ? this.rewrite(args.path, JSON.parse(JSON.stringify(body))) : body;
      }
      case "cloud_pair_key": {
        const a = this.account;
        if (a.ownerId === null) throw "请先登录云同步";
        if (!a.recoveryKey) throw "请先完成密钥认证";
        this.keyReads += 1;
        return b64url(a.recoveryKey);
      }
      case "cloud_pair_install":
        return this.install(args);
      case "cloud_pair_activity":
        this.activityCalls.push(Boolean(args.active));
        this.activity = args.active ? this.activity + 1 : Math.max(0, this.activity - 1);
        return null;
      default:
        throw `未知命令：${command}`;
    }
  }

  private install(args: Json): null {
    const pair = this.service.pairs.get(args.id);
    if (!pair) throw "扫码授权尚未完成";
    const s = this.service.json(pair);
    const secret = fromB64(String(args.signingSecret));
    if (secret.length !== 32) throw "设备授权凭证无效";
    const ecdh = createECDH("prime256v1");
    ecdh.setPrivateKey(secret);
    if (b64url(ecdh.getPublicKey()) !== s.desktop.signingKey) throw "授权凭证不匹配";
    if (s.state !== "consumed" || s.decision?.target !== "desktop" || s.desktop.deviceId !== this.account.deviceId)
      throw "扫码授权尚未完成";
    if (typeof s.decision.ownerId !== "string") throw "授权账号缺失";
    if (!opensVault(s.decision.ownerId, fromB64(String(args.key)), s.vault)) throw "接收到的密钥校验失败";
    if (s.decision.kind === "temporary") {
      if (!Number.isInteger(s.receipt?.expiresAt)) throw "授权时限缺失";
      if (s.receipt.expiresAt <= Date.now() || s.desktop.tokenHash !== hex(Buffer.from(String(args.token), "utf8")))
        throw "授权凭证无效";
    } else if (s.decision.kind !== "permanent-key" || this.account.ownerId !== s.decision.ownerId) {
      throw "扫码认证账号已变化";
    }
    this.installs.push({ ...args, kind: s.decision.kind, ownerId: s.decision.ownerId });
    return null;
  }
}
