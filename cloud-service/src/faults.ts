// Fault rules of the control API: by URL path and, for RPC calls, by the body's "p_action" or
// "p_path". A rule with a status answers in place of the real handler; every other kind works
// on the real reply (patched, delayed, cut off after some bytes, or the connection closed).
import { randomUUID } from "node:crypto";
import { applyPatch, type PatchOp } from "./jsonpatch.js";
import type { Reply } from "./reply.js";

export interface FaultRule {
  id: string;
  path: string;
  action?: string;
  status?: number;
  body?: string;
  contentType?: string;
  headers?: Record<string, string>;
  delayMs?: number;
  dropAfterBytes?: number;
  close?: boolean;
  patch?: PatchOp[];
  count?: number; // times left; absent = until cleared
  hits: number;
}

type Validated = Omit<FaultRule, "id" | "hits">;

function fail(message: string): never {
  throw new Error(message);
}

// Reads a rule as the control API receives it; throws with a sentence for the caller.
export function parseRule(input: unknown): Validated {
  if (input === null || typeof input !== "object" || Array.isArray(input)) fail("a rule must be an object");
  const r = input as Record<string, unknown>;
  const known = [
    "path",
    "action",
    "status",
    "body",
    "contentType",
    "headers",
    "delayMs",
    "dropAfterBytes",
    "close",
    "patch",
    "count",
  ];
  for (const k of Object.keys(r)) if (!known.includes(k)) fail(`unknown rule member ${k}`);
  if (typeof r.path !== "string" || !r.path.startsWith("/")) fail("path must be a URL path");
  const int = (k: string, min: number, max: number): number | undefined => {
    const v = r[k];
    if (v === undefined) return undefined;
    if (typeof v !== "number" || !Number.isInteger(v) || v < min || v > max)
      fail(`${k} must be an integer from ${min} to ${max}`);
    return v;
  };
  const text = (k: string): string | undefined => {
    const v = r[k];
    if (v === undefined) return undefined;
    if (typeof v !== "string") fail(`${k} must be a text`);
    return v;
  };
  let headers: Record<string, string> | undefined;
  if (r.headers !== undefined) {
    if (r.headers === null || typeof r.headers !== "object" || Array.isArray(r.headers))
      fail("headers must be an object");
    headers = {};
    for (const [k, v] of Object.entries(r.headers as Record<string, unknown>)) {
      if (typeof v !== "string" || /[\r\n]/.test(k + v)) fail("header values must be single-line texts");
      headers[k] = v;
    }
  }
  if (r.patch !== undefined && !Array.isArray(r.patch)) fail("patch must be an array of operations");
  if (r.close !== undefined && typeof r.close !== "boolean") fail("close must be true or false");
  const rule: Validated = {
    path: r.path,
    action: text("action"),
    status: int("status", 100, 599),
    body: text("body"),
    contentType: text("contentType"),
    headers,
    delayMs: int("delayMs", 0, 120000),
    dropAfterBytes: int("dropAfterBytes", 0, 1 << 30),
    close: r.close as boolean | undefined,
    patch: r.patch as PatchOp[] | undefined,
    count: int("count", 1, 1 << 30),
  };
  if (rule.status !== undefined && rule.patch !== undefined)
    fail("a rule answers either in place of the reply (status) or patches it");
  return rule;
}

function matches(rule: Pick<FaultRule, "path" | "action">, path: string, action: string | undefined): boolean {
  return rule.path === path && (rule.action === undefined || rule.action === action);
}

export class FaultRules {
  private rules: FaultRule[] = [];

  add(input: unknown): FaultRule {
    const rule: FaultRule = { id: randomUUID(), hits: 0, ...parseRule(input) };
    this.rules.push(rule);
    return rule;
  }

  list(): FaultRule[] {
    return this.rules.map((r) => ({ ...r }));
  }

  clear(): void {
    this.rules = [];
  }

  // The first rule for this request, counted as used.
  take(path: string, action: string | undefined): FaultRule | undefined {
    const rule = this.rules.find((r) => matches(r, path, action));
    if (!rule) return undefined;
    rule.hits += 1;
    if (rule.count !== undefined) {
      rule.count -= 1;
      if (rule.count === 0) this.rules = this.rules.filter((r) => r !== rule);
    }
    return { ...rule };
  }
}

// A worker's copy of which requests a rule may meet. Only those ask the primary process, which
// alone holds the rules, so that a counted rule is used up once across all workers. The
// primary sends every change before it answers the control request that made it.
export class FaultMirror {
  private rules: Pick<FaultRule, "path" | "action">[] = [];

  set(rules: FaultRule[]): void {
    this.rules = rules.map(({ path, action }) => ({ path, action }));
  }

  mayMatch(path: string, action: string | undefined): boolean {
    return this.rules.some((r) => matches(r, path, action));
  }
}

// The rule's own reply, used instead of the handler's.
export function ruleReply(rule: FaultRule): Reply {
  return {
    status: rule.status ?? 200,
    headers: [["content-type", rule.contentType ?? "text/plain"], ...Object.entries(rule.headers ?? {})],
    body: Buffer.from(rule.body ?? ""),
  };
}

// The real reply with the rule's patch and extra headers.
export function alterReply(rule: FaultRule, reply: Reply): Reply {
  let out = reply;
  if (rule.patch) {
    const patched = applyPatch(JSON.parse(reply.body.toString("utf8")), rule.patch);
    out = { ...out, body: Buffer.from(JSON.stringify(patched)) };
  }
  if (rule.headers) {
    const names = new Set(Object.keys(rule.headers).map((n) => n.toLowerCase()));
    out = {
      ...out,
      headers: [...out.headers.filter(([n]) => !names.has(n.toLowerCase())), ...Object.entries(rule.headers)],
    };
  }
  if (rule.contentType) {
    out = {
      ...out,
      headers: [...out.headers.filter(([n]) => n.toLowerCase() !== "content-type"), ["content-type", rule.contentType]],
    };
  }
  return out;
}
