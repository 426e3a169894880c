// The RPC gateway: POST /neondb/rest/v1/rpc/<function> with a JSON body of exactly the
// function's "p_" members and a bearer JWT of the auth service. One SQL statement per call.
import { randomUUID } from "node:crypto";
import { createLocalJWKSet, errors as joseErrors, jwtVerify, type JSONWebKeySet, type JWTPayload } from "jose";
import type { Pool } from "pg";
import type { ServiceClock } from "./clock.js";
import { errorReply, jsonReply, type Reply } from "./reply.js";
import { rpcFunctions, type RpcFunction } from "./rpcs.js";

export const rpcPrefix = "/neondb/rest/v1/rpc/";
export const maxBody = 2 * 1024 * 1024;

// The one statement of every call: function, arguments, claims, service time, part text.
// Named, so that each pooled connection parses and plans it once.
export const rpcStatement = {
  name: "qn_rpc",
  text: "select r::text as r, refused::text as refused from api.call($1, $2::jsonb, $3, $4, $5)",
};

// Parts at least this long travel to PostgreSQL as a text beside the arguments (see splitPart).
const splitFrom = 64 * 1024;

// Stands in for the part while the rest of the arguments is written out; it cannot be a
// client's text by chance, and a body that holds it anyway goes whole.
const partMark = `\u0001part-${randomUUID()}`;
const partMarkJson = JSON.stringify(partMark);

// The arguments of a stage or publish with the part's text taken out ("data" left empty), or
// null to send the body whole. Only for bodies that are exactly their own canonical JSON and
// parts that JSON writes as they are (no quote, backslash, control character or surrogate), so
// that PostgreSQL sees the very arguments and text it would have parsed from the body, and
// refuses nothing it would have refused. The body is compared piece by piece: writing the
// half-megabyte part out again only to compare it cost more than the rest of the request.
function splitPart(name: string, args: Record<string, unknown>, text: string): { rest: string; part: string } | null {
  if (name !== "clipboard_sync_v3" || text.length < splitFrom) return null;
  if (args.p_action !== "stage" && args.p_action !== "publish") return null;
  const data = args.p_data;
  if (data === null || typeof data !== "object" || Array.isArray(data)) return null;
  const part = (data as Record<string, unknown>).data;
  if (typeof part !== "string" || part.length < splitFrom || /["\\\u0000-\u001f\ud800-\udfff]/.test(part)) return null;
  const marked = JSON.stringify({ ...args, p_data: { ...data, data: partMark } });
  const at = marked.indexOf(partMarkJson);
  if (at < 0 || marked.indexOf(partMarkJson, at + 1) >= 0) return null;
  const head = marked.slice(0, at + 1); // up to the part's opening quote
  const tail = marked.slice(at + partMarkJson.length - 1); // from its closing quote
  if (text.length !== head.length + part.length + tail.length) return null;
  if (!text.startsWith(head) || !text.endsWith(tail) || !text.startsWith(part, head.length)) return null;
  return { rest: head + tail, part };
}

export interface Admitted {
  name: string;
  fn: RpcFunction;
  claims: JWTPayload;
}

export type Admission = Admitted | { refused: Reply };

const challenge: [string, string] = ["www-authenticate", 'Bearer error="invalid_token"'];

export interface GatewaySettings {
  pool: Pool;
  clock: ServiceClock;
  origin: string; // issuer and audience of the tokens
  jwks: () => Promise<JSONWebKeySet>;
  log: (message: string) => void;
}

// Tokens already verified, so that a device polling twice a second costs one signature check
// per token; expiry is still checked against the real clock on every use.
const verifiedCapacity = 10000;

export class Gateway {
  private keySet: ReturnType<typeof createLocalJWKSet> | null = null;
  private verified = new Map<string, JWTPayload>();

  constructor(private readonly settings: GatewaySettings) {}

  // Forgets the cached keys and tokens (after a reset the auth service signs with a new key).
  forgetKeys(): void {
    this.keySet = null;
    this.verified.clear();
  }

  private async keys(refresh: boolean): Promise<ReturnType<typeof createLocalJWKSet>> {
    if (!this.keySet || refresh) this.keySet = createLocalJWKSet(await this.settings.jwks());
    return this.keySet;
  }

  private async verify(token: string): Promise<JWTPayload> {
    const known = this.verified.get(token);
    if (known) {
      if (typeof known.exp === "number" && known.exp > Date.now() / 1000) return known;
      this.verified.delete(token);
    }
    const payload = await this.verifyOnce(token);
    if (typeof payload.exp === "number") {
      if (this.verified.size >= verifiedCapacity) this.verified.clear();
      this.verified.set(token, payload);
    }
    return payload;
  }

  private async verifyOnce(token: string): Promise<JWTPayload> {
    const options = {
      issuer: this.settings.origin,
      audience: this.settings.origin,
      algorithms: ["EdDSA"],
      requiredClaims: ["exp", "sub"],
    };
    try {
      return (await jwtVerify(token, await this.keys(false), options)).payload;
    } catch (error) {
      // A key this process has not seen yet: fetch the key set once more.
      if (!(error instanceof joseErrors.JWKSNoMatchingKey)) throw error;
      return (await jwtVerify(token, await this.keys(true), options)).payload;
    }
  }

  // The function, method, media type and bearer token of a call: checked before its body is
  // read as JSON, so that a caller without a valid token costs no parse.
  async admit(
    method: string,
    path: string,
    contentType: string | undefined,
    authorization: string | undefined,
  ): Promise<Admission> {
    const name = path.slice(rpcPrefix.length);
    const fn = Object.hasOwn(rpcFunctions, name) ? rpcFunctions[name] : undefined;
    if (!fn) return { refused: errorReply(404, "NOT_FOUND", "Unknown function") };
    if (method !== "POST") return { refused: errorReply(405, "METHOD_NOT_ALLOWED", "Use POST", [["allow", "POST"]]) };
    const mediaType = (contentType ?? "").split(";")[0].trim().toLowerCase();
    if (mediaType !== "application/json")
      return { refused: errorReply(415, "UNSUPPORTED_MEDIA_TYPE", "Content-Type must be application/json") };

    const match = /^Bearer ([A-Za-z0-9_\-.]+)$/.exec(authorization ?? "");
    if (!match) return { refused: errorReply(401, "UNAUTHORIZED", "A bearer token is required", [challenge]) };
    let claims: JWTPayload;
    try {
      claims = await this.verify(match[1]);
    } catch {
      return { refused: errorReply(401, "UNAUTHORIZED", "The bearer token is not valid", [challenge]) };
    }
    if (
      typeof claims.sub !== "string" ||
      claims.sub === "" ||
      (fn.role === "authenticated" && claims.role !== "authenticated")
    ) {
      return { refused: errorReply(401, "UNAUTHORIZED", "This function needs an account token", [challenge]) };
    }
    return { name, fn, claims };
  }

  // A call that `admit` let through. `text` is the body as UTF-8 and `parsed` the same as JSON
  // (undefined when it is not JSON), both read once by the caller.
  async handle(call: Admitted, text: string, parsed: unknown): Promise<Reply> {
    const { name, fn, claims } = call;
    const args = parsed;
    if (args === undefined) return errorReply(400, "INVALID_JSON", "The body is not JSON");
    if (args === null || typeof args !== "object" || Array.isArray(args))
      return errorReply(400, "INVALID_REQUEST", "The body must be an object");
    const keys = Object.keys(args);
    if (keys.length !== fn.params.length || !fn.params.every((p) => Object.hasOwn(args, p))) {
      return errorReply(400, "INVALID_REQUEST", `The body must have exactly ${fn.params.join(", ")}`);
    }

    try {
      const split = splitPart(name, args as Record<string, unknown>, text);
      const result = await this.settings.pool.query<{ r: string | null; refused: string | null }>({
        ...rpcStatement,
        values: [
          name,
          split ? split.rest : text,
          JSON.stringify(claims),
          this.settings.clock.now(),
          split ? split.part : null,
        ],
      });
      const { r, refused } = result.rows[0];
      // A refusal that had to commit (see api.call) is answered as if it had been raised.
      if (refused !== null) throw JSON.parse(refused);
      return { status: 200, headers: [["content-type", "application/json"]], body: Buffer.from(r ?? "null") };
    } catch (error) {
      const e = error as { code?: string; message?: string; detail?: string };
      const status = /^Q[NP][1-5][0-9][0-9]$/.test(e.code ?? "") ? Number(e.code!.slice(2)) : 0;
      // The pairing service answers its refusals as {"error": CODE}.
      if (status && e.code!.startsWith("QP")) return jsonReply(status, { error: e.message ?? "ERROR" });
      if (status) {
        return errorReply(status, e.message ?? "ERROR", e.detail ?? e.message ?? "", status === 401 ? [challenge] : []);
      }
      // Data exceptions are the caller's values: JSON that JavaScript reads but jsonb refuses
      // (\u0000, lone surrogates), numbers beyond numeric's range, texts no column takes.
      if (e.code?.startsWith("22")) {
        if (name === "clipboard_pairing_v2") return jsonReply(400, { error: "BAD_REQUEST" });
        if (e.code === "22P05" || e.code === "22025" || e.code === "22P02") {
          return errorReply(400, "INVALID_JSON", "The body holds text the service cannot store");
        }
        return errorReply(400, "INVALID_VALUE", "A value in the body is out of range or malformed");
      }
      this.settings.log(`rpc ${name} failed: ${e.code ?? ""} ${e.message ?? String(error)}`);
      return errorReply(500, "INTERNAL", "Internal error");
    }
  }
}
