// Simulated pairing devices, written from the protocol with Node's crypto module alone: the
// desktop's side (its session keys, QR code and signed requests) and the phone's side (scan,
// join proof, hello, key exchange), either of which can hand over or receive a recovery key
// and then use a temporary grant. Switches make each request go wrong in one chosen way.
import {
  createCipheriv,
  createDecipheriv,
  createECDH,
  createHash,
  createHmac,
  hkdfSync,
  randomBytes,
  type ECDH,
} from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { request, type Json, type Response } from "../client.js";

export interface Constants {
  environmentId: string;
  requestLabel: string;
  rpcKeyLabel: string;
  pairingContextLabel: string;
  joinLabel: string;
  vaultText: string;
  vaultPurpose: string;
}

export function constants(): Constants {
  const here = dirname(fileURLToPath(import.meta.url));
  return JSON.parse(readFileSync(join(here, "..", "..", "..", "config", "build-constants.json"), "utf8"));
}

export const b64url = (bytes: Buffer): string => bytes.toString("base64url");
export const fromB64 = (text: string): Buffer => Buffer.from(text.replace(/-/g, "+").replace(/_/g, "/"), "base64");
export const hexSha256 = (bytes: Buffer | string): string => createHash("sha256").update(bytes).digest("hex");
const hmac = (key: Buffer, text: string): Buffer => createHmac("sha256", key).update(text, "utf8").digest();

export function requestKey(rpcKeyLabel: string, secret: Buffer): Buffer {
  return createHash("sha256")
    .update(Buffer.concat([Buffer.from(rpcKeyLabel, "ascii"), Buffer.from([0]), secret]))
    .digest();
}

export function canonical(
  label: string,
  environment: string,
  path: string,
  time: number,
  nonce: string,
  raw: string,
): string {
  return JSON.stringify([label, environment, path, time, nonce, hexSha256(Buffer.from(raw, "utf8"))]);
}

export function mac(key: Buffer, canonicalText: string): string {
  return b64url(hmac(key, canonicalText));
}

// AES-256-GCM with the tag after the ciphertext, as every sealed value of the system carries it.
export function gcmSeal(
  key: Buffer,
  plaintext: Buffer,
  aad: string,
  nonce = randomBytes(12),
): { nonce: Buffer; ciphertext: Buffer } {
  const cipher = createCipheriv("aes-256-gcm", key, nonce);
  cipher.setAAD(Buffer.from(aad, "utf8"));
  return { nonce, ciphertext: Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]) };
}

export function gcmOpen(key: Buffer, nonce: Buffer, sealedBytes: Buffer, aad: string): Buffer {
  const decipher = createDecipheriv("aes-256-gcm", key, nonce);
  decipher.setAAD(Buffer.from(aad, "utf8"));
  decipher.setAuthTag(sealedBytes.subarray(sealedBytes.length - 16));
  return Buffer.concat([decipher.update(sealedBytes.subarray(0, sealedBytes.length - 16)), decipher.final()]);
}

export const vaultAad = (c: Constants, owner: string): string => `${c.environmentId}:${owner}:${c.vaultPurpose}`;

// The account's vault check as a device stores it (standard base64 with padding).
export function vaultCheck(c: Constants, owner: string, recoveryKey: Buffer): Json {
  const s = gcmSeal(recoveryKey, Buffer.from(c.vaultText, "utf8"), vaultAad(c, owner));
  return { v: 1, nonce: s.nonce.toString("base64"), ciphertext: s.ciphertext.toString("base64") };
}

export function opensVault(c: Constants, owner: string, recoveryKey: Buffer, check: Json): boolean {
  try {
    return (
      gcmOpen(
        recoveryKey,
        Buffer.from(check.nonce, "base64"),
        Buffer.from(check.ciphertext, "base64"),
        vaultAad(c, owner),
      ).toString("utf8") === c.vaultText
    );
  } catch {
    return false;
  }
}

// Who a simulated device is: an account token (signed in) or an anonymous one, and whether it
// holds the account's recovery key.
export interface Identity {
  token: string; // the bearer of its pairing requests
  ownerId: string | null;
  recoveryKey: Buffer | null;
}

// One request going wrong on purpose.
export interface Switches {
  tamperRaw?: boolean; // the raw text is changed after signing
  timeOffsetMs?: number; // the signed time is moved
  nonce?: string; // a chosen (for instance reused) nonce
  signWith?: Buffer; // another request key
  sendKey?: string | null; // p_key as sent, overriding the rule
  bearer?: string; // another bearer token
}

export interface Signed {
  status: number;
  body: Json;
  nonce: string;
  sent: string; // the request body exactly as it went, for sending it again
}

export class PairingSide {
  readonly c = constants();
  readonly exchange: ECDH = createECDH("prime256v1");
  readonly signing: ECDH = createECDH("prime256v1"); // its private scalar is the signing secret
  readonly deviceId: string;
  id = "";
  bootstrap: Buffer = Buffer.alloc(0);
  desktopPublicKey = "";
  token = b64url(randomBytes(32)); // the session token; the service learns its hash
  state: Json = {};
  receivedKey: Buffer | null = null;
  // Service time as this device believes it (tests that freeze the service clock set it).
  now: () => number = () => Date.now();

  constructor(
    readonly side: "desktop" | "phone",
    public identity: Identity,
    deviceId: string,
  ) {
    this.exchange.generateKeys();
    this.signing.generateKeys();
    this.deviceId = deviceId;
  }

  get publicKey(): string {
    return b64url(this.exchange.getPublicKey());
  }

  // Always the 32 bytes of the scalar: ECDH's getPrivateKey drops leading zero bytes, which
  // gave one session in 256 a 31-byte secret that the desktop rightly refuses.
  get signingSecret(): Buffer {
    const d = this.signing.getPrivateKey();
    return Buffer.concat([Buffer.alloc(32 - d.length), d]);
  }

  get key(): Buffer {
    return requestKey(this.c.rpcKeyLabel, this.signingSecret);
  }

  get hasKey(): boolean {
    return this.identity.ownerId !== null && this.identity.recoveryKey !== null;
  }

  async send(path: string, body: unknown, switches: Switches = {}): Promise<Signed> {
    const raw = JSON.stringify(body);
    const time = this.now() + (switches.timeOffsetMs ?? 0);
    const nonce = switches.nonce ?? b64url(randomBytes(32));
    const signature = mac(
      switches.signWith ?? this.key,
      canonical(this.c.requestLabel, this.c.environmentId, path, time, nonce, raw),
    );
    const carriesKey = path === "/pair/create" || path === "/pair/join";
    const args = {
      p_key: switches.sendKey !== undefined ? switches.sendKey : carriesKey ? b64url(this.key) : null,
      p_mac: signature,
      p_nonce: nonce,
      p_path: path,
      p_raw: switches.tamperRaw ? raw.replace(/}$/, ',"x":1}') : raw,
      p_time: time,
    };
    return this.post(JSON.stringify(args), nonce, switches.bearer);
  }

  // A request sent before, byte for byte (with this side's own bearer unless told otherwise).
  resend(signed: Signed, bearer?: string): Promise<Signed> {
    return this.post(signed.sent, signed.nonce, bearer);
  }

  private async post(sent: string, nonce: string, bearer = this.identity.token): Promise<Signed> {
    const res: Response = await request("POST", "/neondb/rest/v1/rpc/clipboard_pairing_v2", {
      body: sent,
      headers: { "content-type": "application/json", authorization: `Bearer ${bearer}` },
    });
    return { status: res.status, body: res.json(), nonce, sent };
  }

  // A pairing request that must succeed; its reply becomes the state.
  async step(path: string, extra: Record<string, unknown> = {}): Promise<Json> {
    const res = await this.send(path, { id: this.id, side: this.side, ...extra });
    if (res.status !== 200) throw new Error(`${this.side} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
    if ((res.body.revision ?? 0) >= (this.state.revision ?? 0)) this.state = res.body;
    return res.body;
  }

  context(): string {
    const s = this.state;
    const d = s.decision ?? {};
    if (!s.decision || !s.phone) throw new Error("no phone or decision yet");
    return JSON.stringify([
      this.c.pairingContextLabel,
      this.c.environmentId,
      s.id,
      s.expiresAt,
      this.side === "desktop" ? this.publicKey : this.desktopPublicKey,
      s.phone.publicKey,
      d.kind ?? null,
      d.source ?? null,
      d.ownerId ?? null,
      d.sourceDeviceId ?? null,
      d.targetDeviceId ?? null,
      d.targetOwnerId ?? null,
    ]);
  }

  helloProof(): string {
    return b64url(hmac(this.bootstrap, this.context()));
  }

  channelKey(): Buffer {
    const peer = this.side === "desktop" ? fromB64(this.state.phone.publicKey) : fromB64(this.desktopPublicKey);
    const shared = this.exchange.computeSecret(peer);
    return Buffer.from(hkdfSync("sha256", shared, this.bootstrap, Buffer.from(this.context(), "utf8"), 32));
  }

  // The source's key, sealed for the channel.
  keyEnvelope(recoveryKey = this.identity.recoveryKey!): Json {
    const s = gcmSeal(this.channelKey(), recoveryKey, this.context());
    return { v: 1, nonce: b64url(s.nonce), ciphertext: b64url(s.ciphertext) };
  }

  // The target opens the envelope and checks the key against the vault it came with.
  receive(): Buffer {
    const e = this.state.envelope;
    const v = this.state.vault;
    if (!e || !v || e.v !== 1 || v.v !== 1) throw new Error("no envelope or vault");
    const key = gcmOpen(this.channelKey(), fromB64(e.nonce), fromB64(e.ciphertext), this.context());
    if (!opensVault(this.c, this.state.decision.ownerId, key, v))
      throw new Error("the key does not open the vault check");
    this.receivedKey = key;
    return key;
  }

  // A request under the grant this side received.
  grant(channel: string, action: string, data: unknown, switches: Switches & { token?: string } = {}): Promise<Signed> {
    const body = { action, channel, data, id: this.id, token: switches.token ?? this.token };
    return this.send("/grant/data", body, switches);
  }
}

export class DesktopSim extends PairingSide {
  constructor(identity: Identity, deviceId: string) {
    super("desktop", identity, deviceId);
    this.id = b64url(randomBytes(32));
    this.bootstrap = randomBytes(32);
  }

  joinProof(): Buffer {
    return hmac(this.bootstrap, this.c.joinLabel);
  }

  createBody(): Json {
    return {
      deviceId: this.deviceId,
      environment: this.c.environmentId,
      hasKey: this.hasKey,
      ownerId: this.identity.ownerId,
      id: this.id,
      publicKey: this.publicKey,
      signingKey: b64url(this.signing.getPublicKey()),
      tokenHash: hexSha256(this.token),
      joinHash: hexSha256(this.joinProof()),
    };
  }

  async create(switches: Switches = {}): Promise<Signed> {
    const res = await this.send("/pair/create", this.createBody(), switches);
    if (res.status === 200) this.state = res.body;
    return res;
  }

  qr(): string {
    return JSON.stringify({
      v: 2,
      environment: this.c.environmentId,
      pairId: this.id,
      desktopPublicKey: this.publicKey,
      bootstrap: b64url(this.bootstrap),
      expiresAt: this.state.expiresAt,
    });
  }
}

export class PhoneSim extends PairingSide {
  constructor(identity: Identity, deviceId: string) {
    super("phone", identity, deviceId);
  }

  // Reads the QR code; the join proof shows the service that this phone saw it.
  scan(qr: string): void {
    const q = JSON.parse(qr);
    this.id = q.pairId;
    this.bootstrap = fromB64(q.bootstrap);
    this.desktopPublicKey = q.desktopPublicKey;
  }

  joinBody(proof = hmac(this.bootstrap, this.c.joinLabel)): Json {
    return {
      id: this.id,
      side: "phone",
      publicKey: this.publicKey,
      join: b64url(proof),
      deviceId: this.deviceId,
      ownerId: this.identity.ownerId,
      hasKey: this.hasKey,
      tokenHash: hexSha256(this.token),
    };
  }

  async join(switches: Switches & { proof?: Buffer } = {}): Promise<Signed> {
    const res = await this.send("/pair/join", this.joinBody(switches.proof), switches);
    if (res.status === 200) this.state = res.body;
    return res;
  }
}
