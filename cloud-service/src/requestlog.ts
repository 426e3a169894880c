// The request log of the control API. Secrets never enter it: credentials in headers and the
// members that carry tokens, codes, MACs or keys are replaced, and long "data" texts are kept
// as their length and SHA-256 (so is a long "inline").
import { createHash } from "node:crypto";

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

export function redactHeaders(headers: Iterable<[string, string | string[] | undefined]>): Record<string, string | string[]> {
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

export function redactValue(value: unknown, key?: string): unknown {
  // A secret member that is null carries nothing, and tests look for exactly that.
  if (key !== undefined && secretMembers.has(key)) return value === null ? null : redacted;
  // A signed request's body travels as JSON text; a grant's token rides inside it.
  if (key === "p_raw" && typeof value === "string") {
    try {
      return redactValue(JSON.parse(value));
    } catch {
      return digest(value);
    }
  }
  if (typeof value === "string") return key !== undefined && longMembers.has(key) && value.length > longData ? digest(value) : value;
  if (Array.isArray(value)) return value.map((v) => redactValue(v));
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = redactValue(v, k);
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
  try {
    return redactValue(JSON.parse(body.toString("utf8")));
  } catch {
    return summary();
  }
}

export class RequestLog {
  private entries: LogEntry[] = [];

  add(entry: LogEntry): void {
    this.entries.push(entry);
    if (this.entries.length > capacity) this.entries.splice(0, this.entries.length - capacity);
  }

  list(): LogEntry[] {
    return this.entries;
  }

  clear(): void {
    this.entries = [];
  }
}
