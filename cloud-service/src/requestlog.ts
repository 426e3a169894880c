// The request log of the control API. Secrets never enter it: credentials in headers and the
// members that carry tokens, codes, MACs or keys are replaced, and long "data" texts are kept
// as their length and SHA-256 (so is a long "inline").
import { createHash } from "node:crypto";
import { maxDepth, readJson } from "./json.js";

// "set-auth-token" is the bearer form of the session cookie; "join" is a phone's proof that it
// saw a pairing QR code.
const secretHeaders = new Set(["authorization", "cookie", "set-cookie", "set-auth-jwt", "set-auth-token"]);
const secretMembers = new Set(["token", "otp", "p_mac", "p_key", "join"]);
const longData = 256;
const longMembers = new Set(["data", "inline"]);
const capacity = 20000;

export interface LogEntry {
  time: number;
  method: string;
  path: string;
  action?: string; // the body's "p_action" or "p_path"
  status: number | null; // null: the connection was closed without a reply
  ms: number;
  fault?: string;
  requestHeaders: Record<string, string | string[]>;
  request: unknown;
  replyHeaders: Record<string, string | string[]>;
  reply: unknown;
}

export const redacted = "[redacted]";
const tooDeepMark = "[too deep]";

export function redactHeaders(
  headers: Iterable<[string, string | string[] | undefined]>,
): Record<string, string | string[]> {
  const out: Record<string, string | string[]> = {};
  for (const [name, value] of headers) {
    if (value === undefined) continue;
    const lower = name.toLowerCase();
    const v = secretHeaders.has(lower) ? redacted : value;
    const prev = out[lower];
    out[lower] = prev === undefined ? v : ([] as string[]).concat(prev, v);
  }
  return out;
}

function digest(text: string): { length: number; sha256: string } {
  return { length: text.length, sha256: createHash("sha256").update(text).digest("hex") };
}

// The walk stops at the service's bound on nesting, counted on through a signed request's
// inner text, so that no body takes it deeper however it nests.
export function redactValue(value: unknown, key?: string, depth = 0): unknown {
  if (depth > maxDepth) return tooDeepMark;
  // A secret member that is null carries nothing, and tests look for exactly that.
  if (key !== undefined && secretMembers.has(key)) return value === null ? null : redacted;
  // A signed request's body travels as JSON text; a grant's token rides inside it.
  if (key === "p_raw" && typeof value === "string") {
    const read = readJson(Buffer.from(value));
    return "parsed" in read && read.parsed !== undefined
      ? redactValue(read.parsed, undefined, depth + 1)
      : digest(value);
  }
  if (typeof value === "string")
    return key !== undefined && longMembers.has(key) && value.length > longData ? digest(value) : value;
  if (Array.isArray(value)) return value.map((v) => redactValue(v, undefined, depth + 1));
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = redactValue(v, k, depth + 1);
    return out;
  }
  return value;
}

// Bodies beyond this size are kept as their size and digest: parsing them only to log them,
// and holding thousands of them, would cost more than the requests themselves. A large body
// the caller parsed anyway (a request) also keeps its redacted members, its long texts digested,
// so that a test can tell which part a request carried and whether its data was the same.
const largeBody = 8 * 1024;

// A body as the log keeps it: redacted JSON, or its size and digest when it is not JSON or is
// large. `parsed` saves a second parse of a body the caller has read already.
export function redactBody(body: Buffer, parsed?: unknown): unknown {
  if (body.length === 0) return null;
  const summary = () => ({ length: body.length, sha256: createHash("sha256").update(body).digest("hex") });
  if (body.length > largeBody) return parsed === undefined ? summary() : { ...summary(), body: redactValue(parsed) };
  if (parsed !== undefined) return redactValue(parsed);
  const read = readJson(body);
  return "parsed" in read && read.parsed !== undefined ? redactValue(read.parsed) : summary();
}

// What the service hands the log for one request: headers and bodies as they were. The log
// redacts them only when it is read, since redacting every request on its way out costs the
// service more than most requests do, and the parsed copies it kept were most of its garbage.
export interface LogRecord extends Omit<LogEntry, "requestHeaders" | "request" | "replyHeaders" | "reply"> {
  requestHeaders: Record<string, string | string[] | undefined>;
  request: Buffer | number | null; // null: longer than the service reads; a size: refused unread
  requestParsed?: unknown; // the request's JSON, when the service parsed it anyway
  replyHeaders: [string, string][];
  reply: Buffer;
}

interface Kept extends Omit<LogRecord, "request" | "requestParsed" | "reply"> {
  request: Buffer | unknown; // a small body as it came, or already its summary
  reply: Buffer | unknown;
}

// An entry with the moment it was added, in microseconds of the system's monotonic clock: the
// same clock in every process, so that the logs of the service's workers merge in order.
export interface Ordered {
  order: number;
  entry: LogEntry;
}

// A body to redact later when it is small; a large one is summed up now, so that the log never
// holds large bodies.
function keep(body: Buffer, parsed?: unknown): Buffer | unknown {
  return body.length > largeBody ? redactBody(body, parsed) : body;
}

function redactEntry(entry: Kept): LogEntry {
  return {
    ...entry,
    requestHeaders: redactHeaders(Object.entries(entry.requestHeaders)),
    request: Buffer.isBuffer(entry.request) ? redactBody(entry.request) : entry.request,
    replyHeaders: redactHeaders(entry.replyHeaders),
    reply: Buffer.isBuffer(entry.reply) ? redactBody(entry.reply) : entry.reply,
  };
}

// The newest `capacity` requests, oldest first.
export class RequestLog {
  private ring: (Kept | LogEntry)[] = [];
  private orders: number[] = [];
  private isRedacted: boolean[] = [];
  private next = 0; // where the next entry goes once the ring is full

  add(record: LogRecord): void {
    const { requestParsed, ...rest } = record;
    const kept: Kept = {
      ...rest,
      request:
        record.request === null
          ? { length: "over 2 MiB" }
          : typeof record.request === "number"
            ? { length: record.request }
            : keep(record.request, requestParsed),
      reply: keep(record.reply),
    };
    const order = Number(process.hrtime.bigint() / 1000n);
    if (this.ring.length < capacity) {
      this.ring.push(kept);
      this.orders.push(order);
      this.isRedacted.push(false);
      return;
    }
    this.ring[this.next] = kept;
    this.orders[this.next] = order;
    this.isRedacted[this.next] = false;
    this.next = (this.next + 1) % capacity;
  }

  list(): LogEntry[] {
    return this.ordered().map((o) => o.entry);
  }

  ordered(): Ordered[] {
    const out: Ordered[] = [];
    for (let i = 0; i < this.ring.length; i++) {
      const at = (this.next + i) % this.ring.length;
      if (!this.isRedacted[at]) {
        this.ring[at] = redactEntry(this.ring[at] as Kept);
        this.isRedacted[at] = true;
      }
      out.push({ order: this.orders[at], entry: this.ring[at] as LogEntry });
    }
    return out;
  }

  clear(): void {
    this.ring = [];
    this.orders = [];
    this.isRedacted = [];
    this.next = 0;
  }
}

// The logs of several processes as one: the newest `capacity` entries of all, oldest first.
export function mergeLogs(logs: Ordered[][]): LogEntry[] {
  const all = logs.flat().sort((a, b) => a.order - b.order);
  return all.slice(Math.max(0, all.length - capacity)).map((o) => o.entry);
}
