// A small client of the running development service for the tests and the load run: HTTPS
// with the test CA, the control API, and helpers for accounts and tokens.
import { createHash, randomBytes, randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";

function setting(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run inside scripts/with-cloud-service.sh`);
  return value;
}

export const host = setting("QN_CLOUD_REST_HOST");
export const origin = `https://${host}`;
export const authBase = `/neondb/auth`;
// Replies are read as loose JSON: the tests check their members one by one.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Json = any;

const ca = readFileSync(setting("QN_CLOUD_CA_FILE"));
const controlUrl = new URL(setting("QN_CLOUD_CONTROL_URL"));
const controlToken = setting("QN_CLOUD_CONTROL_TOKEN");
const agent = new https.Agent({ ca, keepAlive: true, maxSockets: 256 });

export interface Response {
  status: number;
  headers: http.IncomingHttpHeaders;
  body: Buffer;
  json(): Json;
}

function collect(res: http.IncomingMessage): Promise<Response> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    res.on("data", (c: Buffer) => chunks.push(c));
    res.on("end", () => {
      const body = Buffer.concat(chunks);
      resolve({
        status: res.statusCode ?? 0,
        headers: res.headers,
        body,
        json: () => JSON.parse(body.toString("utf8")),
      });
    });
    res.on("error", reject);
    res.on("aborted", () => reject(new Error("reply aborted")));
  });
}

// `ownConnection` sends the request on a connection of its own, closed after it: the service
// hands each new connection to its next worker.
export function request(
  method: string,
  path: string,
  options: { body?: string | Buffer; headers?: Record<string, string>; ownConnection?: boolean } = {},
): Promise<Response> {
  return new Promise((resolve, reject) => {
    const via = options.ownConnection ? { agent: false as const, ca } : { agent };
    const req = https.request(`${origin}${path}`, { method, ...via, headers: options.headers }, (res) =>
      collect(res).then(resolve, reject),
    );
    req.on("error", reject);
    req.end(options.body);
  });
}

export async function control(method: string, path: string, body?: unknown): Promise<Json> {
  const res = await new Promise<Response>((resolve, reject) => {
    const req = http.request(
      new URL(path, controlUrl),
      { method, headers: { authorization: `Bearer ${controlToken}`, "content-type": "application/json" } },
      (r) => collect(r).then(resolve, reject),
    );
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
  if (res.status !== 200) throw new Error(`control ${method} ${path}: ${res.status} ${res.body.toString()}`);
  return res.json();
}

export function authPost(path: string, body: unknown, cookie?: string, requestOrigin = origin): Promise<Response> {
  const headers: Record<string, string> = {
    "content-type": "application/json",
    origin: requestOrigin,
    accept: "application/json",
  };
  if (cookie) headers.cookie = cookie;
  return request("POST", `${authBase}/${path}`, { body: JSON.stringify(body), headers });
}

export function authGet(path: string, cookie?: string): Promise<Response> {
  const headers: Record<string, string> = { origin, accept: "application/json" };
  if (cookie) headers.cookie = cookie;
  return request("GET", `${authBase}/${path}`, { headers });
}

// The session cookie as a device keeps it: the name=value pair whose name ends ".session_token".
export function sessionCookie(res: Response): string | undefined {
  for (const value of res.headers["set-cookie"] ?? []) {
    const pair = value.split(";")[0];
    const eq = pair.indexOf("=");
    if (eq > 0 && pair.slice(0, eq).endsWith(".session_token") && pair.length > eq + 1) return pair;
  }
  return undefined;
}

export function freshEmail(): string {
  return `t-${randomUUID()}@quillnest.test`;
}

export async function sendCode(email: string): Promise<string> {
  const sent = await authPost("email-otp/send-verification-otp", { email, type: "sign-in" });
  if (sent.status !== 200) throw new Error(`send code: ${sent.status} ${sent.body.toString()}`);
  return (await control("GET", `/otp?email=${encodeURIComponent(email)}`)).code;
}

export interface Account {
  email: string;
  id: string;
  cookie: string;
  token: string;
}

export async function signIn(email = freshEmail()): Promise<Account> {
  const code = await sendCode(email);
  const res = await authPost("sign-in/email-otp", { email, otp: code });
  if (res.status !== 200) throw new Error(`sign-in: ${res.status} ${res.body.toString()}`);
  const cookie = sessionCookie(res);
  if (!cookie) throw new Error("sign-in set no session cookie");
  const token = await apiToken(cookie);
  return { email, id: res.json().user.id, cookie, token };
}

export async function apiToken(cookie: string): Promise<string> {
  const res = await authGet("token", cookie);
  if (res.status !== 200) throw new Error(`token: ${res.status}`);
  return res.json().token;
}

export function rpcRaw(
  token: string | undefined,
  body: string | Buffer,
  headers: Record<string, string> = {},
  fn = "clipboard_sync_v3",
): Promise<Response> {
  const h: Record<string, string> = { "content-type": "application/json", ...headers };
  if (token !== undefined) h.authorization = `Bearer ${token}`;
  return request("POST", `/neondb/rest/v1/rpc/${fn}`, { body, headers: h });
}

export function rpc(token: string, action: string, data: unknown): Promise<Response> {
  return rpcRaw(token, JSON.stringify({ p_action: action, p_data: data }));
}

// An RPC call that must succeed; answers the reply's JSON.
export async function ok(token: string, action: string, data: unknown): Promise<Json> {
  const res = await rpc(token, action, data);
  if (res.status !== 200) throw new Error(`${action}: ${res.status} ${res.body.toString().slice(0, 300)}`);
  return res.json();
}

export function jwtPayload(token: string): Record<string, unknown> {
  return JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));
}

export const uuid = (): string => randomUUID();
export const randomDigest = (): string => randomBytes(32).toString("hex");
export const sha256 = (text: string): string => createHash("sha256").update(text).digest("hex");

export function part(
  id: string,
  digest: string,
  index: number,
  parts: number,
  data: string,
  extra: Record<string, unknown> = {},
) {
  return { id, device: "device-a", parts, part: index, data, digest, historyOnly: false, ...extra };
}

// A single-part upload; answers the publish reply.
export function publish(
  token: string,
  data = "sealed",
  extra: Record<string, unknown> = {},
  digest = randomDigest(),
  id = uuid(),
): Promise<Json> {
  return ok(token, "publish", part(id, digest, 0, 1, data, extra));
}

export async function moveClock(offsetMs: number): Promise<void> {
  await control("POST", "/clock", { offsetMs });
}

export function closeClient(): void {
  agent.destroy();
}

// A call of any RPC function with the given "p_" members.
export function call(token: string, fn: string, args: Record<string, unknown>): Promise<Response> {
  return rpcRaw(token, JSON.stringify(args), {}, fn);
}

export async function callOk(token: string, fn: string, args: Record<string, unknown>): Promise<Json> {
  const res = await call(token, fn, args);
  if (res.status !== 200) throw new Error(`${fn}: ${res.status} ${res.body.toString().slice(0, 300)}`);
  return res.json();
}

export const heartbeat = (token: string, profile: unknown): Promise<Json> =>
  callOk(token, "clipboard_devices_v2", { p_profile: profile });
export const metadata = (token: string, action: string, data: unknown): Promise<Json> =>
  callOk(token, "clipboard_metadata_v1", { p_action: action, p_data: data });

// A sealed value of the devices' shape; the service never opens it.
export const sealed = (nonce = "bm9uY2Vub25jZW4", size = 16) => ({ v: 1, nonce, ciphertext: "Q".repeat(size) });

export async function freezeClock(at: number): Promise<void> {
  await control("POST", "/clock", { frozenAt: at });
}
