// The control API for tests (plain HTTP on its own loopback port, bearer = the control token):
// sign-in codes and limits, fault rules, the request log, the service clock, quotas, minted
// JWTs, the HTTPS listener, the worker processes, reset.
import { timingSafeEqual } from "node:crypto";
import type { ServiceClock } from "./clock.js";
import type { FaultRule } from "./faults.js";
import type { MailSink } from "./mail.js";
import { errorReply, jsonReply, type Reply } from "./reply.js";
import type { LogEntry } from "./requestlog.js";
import { signInLimitNames, type SignInLimits } from "./signinlimits.js";

export interface ControlSettings {
  token: string;
  mail: MailSink;
  // Changes are answered once every worker of the service has them.
  faults: { list(): FaultRule[]; add(input: unknown): Promise<FaultRule>; clear(): Promise<void> };
  log: { list(): Promise<LogEntry[]>; clear(): Promise<void> };
  clock: { state(): ReturnType<ServiceClock["state"]>; set(offsetMs: number, frozenAt: number | null): Promise<void> };
  // The worker processes running now, and whether each has opened its connections and serves.
  workers: () => { pid: number; ready: boolean }[];
  // Codes an address is sent per window, failed attempts before a lock, and how long each
  // lasts; null restores a default. A reset restores them all.
  setSignInLimits: (limits: SignInLimits) => Promise<void>;
  setQuota: (owner: string, bytes: number | null) => Promise<void>;
  mint: (claims: { sub: string; role: string; exp: number }) => Promise<string>;
  reset: () => Promise<void>;
  // Metadata counts as initialized for every account at once (true) or only after "finish".
  setMetadataInitialized: (fromStart: boolean) => Promise<void>;
  // Ends a temporary grant now; answers whether one was revoked.
  revokeGrant: (id: string) => Promise<boolean>;
  // Stops the HTTPS listener and drops its connections (false), or listens again on the same
  // port (true); the database and every other state are kept, as after a restart.
  setListening: (open: boolean) => Promise<void>;
}

function authorized(expected: string, header: string | undefined): boolean {
  const given = Buffer.from(header ?? "");
  const wanted = Buffer.from(`Bearer ${expected}`);
  return given.length === wanted.length && timingSafeEqual(given, wanted);
}

function object(body: Buffer): Record<string, unknown> {
  const value: unknown = body.length ? JSON.parse(body.toString("utf8")) : {};
  if (value === null || typeof value !== "object" || Array.isArray(value))
    throw new Error("the body must be a JSON object");
  return value as Record<string, unknown>;
}

function integer(value: unknown, name: string): number {
  if (typeof value !== "number" || !Number.isSafeInteger(value)) throw new Error(`${name} must be an integer`);
  return value;
}

export async function handleControl(
  s: ControlSettings,
  method: string,
  url: URL,
  authorization: string | undefined,
  body: Buffer,
): Promise<Reply> {
  if (!authorized(s.token, authorization)) return errorReply(401, "UNAUTHORIZED", "Control token required");
  const route = `${method} ${url.pathname}`;
  try {
    switch (route) {
      case "GET /otp": {
        const code = s.mail.lastCode(url.searchParams.get("email") ?? "");
        return code === undefined ? errorReply(404, "NOT_FOUND", "No code for this address") : jsonReply(200, { code });
      }
      case "GET /faults":
        return jsonReply(200, { rules: s.faults.list() });
      case "POST /faults":
        return jsonReply(200, await s.faults.add(object(body)));
      case "DELETE /faults":
        await s.faults.clear();
        return jsonReply(200, {});
      case "GET /log":
        return jsonReply(200, { entries: await s.log.list() });
      case "DELETE /log":
        await s.log.clear();
        return jsonReply(200, {});
      case "GET /clock":
        return jsonReply(200, s.clock.state());
      case "POST /clock": {
        // {"offsetMs"} shifts the service clock; {"frozenAt"} stops it there (null: running).
        const b = object(body);
        const offset = b.offsetMs === undefined ? 0 : integer(b.offsetMs, "offsetMs");
        const frozen = b.frozenAt === undefined || b.frozenAt === null ? null : integer(b.frozenAt, "frozenAt");
        await s.clock.set(offset, frozen);
        return jsonReply(200, s.clock.state());
      }
      case "POST /quota": {
        const b = object(body);
        if (typeof b.owner !== "string" || b.owner === "") throw new Error("owner must be a text");
        const bytes = b.bytes === null || b.bytes === undefined ? null : integer(b.bytes, "bytes");
        await s.setQuota(b.owner, bytes);
        return jsonReply(200, {});
      }
      case "POST /sign-in-limits": {
        const b = object(body);
        const limits: SignInLimits = {};
        for (const [key, value] of Object.entries(b)) {
          if (!Object.hasOwn(signInLimitNames, key)) throw new Error(`unknown sign-in limit ${key}`);
          limits[key as keyof SignInLimits] = value === null ? null : integer(value, key);
        }
        await s.setSignInLimits(limits);
        return jsonReply(200, {});
      }
      case "POST /jwt": {
        const b = object(body);
        if (typeof b.sub !== "string" || typeof b.role !== "string") throw new Error("sub and role must be texts");
        return jsonReply(200, { token: await s.mint({ sub: b.sub, role: b.role, exp: integer(b.exp, "exp") }) });
      }
      case "POST /metadata": {
        const b = object(body);
        if (typeof b.initializedFromStart !== "boolean") throw new Error("initializedFromStart must be true or false");
        await s.setMetadataInitialized(b.initializedFromStart);
        return jsonReply(200, {});
      }
      case "POST /grants/revoke": {
        const b = object(body);
        if (typeof b.id !== "string" || b.id === "") throw new Error("id must be a text");
        return jsonReply(200, { revoked: await s.revokeGrant(b.id) });
      }
      case "POST /listener": {
        const b = object(body);
        if (typeof b.open !== "boolean") throw new Error("open must be true or false");
        await s.setListening(b.open);
        return jsonReply(200, {});
      }
      case "GET /workers":
        return jsonReply(200, { workers: s.workers() });
      case "POST /reset":
        await s.reset();
        return jsonReply(200, {});
      default:
        return errorReply(404, "NOT_FOUND", `No control route ${route}`);
    }
  } catch (error) {
    return errorReply(400, "INVALID_REQUEST", error instanceof Error ? error.message : String(error));
  }
}
