// The development cloud service: one HTTPS listener on loopback for the auth paths and the RPC
// gateway, and the control API on a second loopback port. Settings come from the environment
// that scripts/with-cloud-service.sh and scripts/cloud-service.sh set.
import { randomBytes } from "node:crypto";
import { existsSync, readFileSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import type { AddressInfo } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import pg from "pg";
import { signJWT } from "better-auth/plugins/jwt";
import { authBasePath, createAuth, jwtOptions, type Auth } from "./auth.js";
import { ServiceClock } from "./clock.js";
import { buildConstants } from "./constants.js";
import { handleControl } from "./control.js";
import { alterReply, FaultRules, ruleReply, type FaultRule } from "./faults.js";
import { Gateway, maxBody, rpcPrefix, rpcStatement } from "./gateway.js";
import { maxDepth, readJson } from "./json.js";
import { MailSink } from "./mail.js";
import { errorReply, type Reply } from "./reply.js";
import { RequestLog } from "./requestlog.js";
import { SignInGuard } from "./signinlimits.js";

const here = dirname(fileURLToPath(import.meta.url));
const sqlDir = join(here, "..", "sql");

function setting(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

function log(message: string): void {
  process.stdout.write(`${new Date().toISOString()} ${message}\n`);
}

// Writes a file readable by its owner only, replacing it whole.
function writePrivate(path: string, text: string): void {
  writeFileSync(`${path}.tmp`, text, { mode: 0o600 });
  renameSync(`${path}.tmp`, path);
}

// The auth library's secret survives restarts of a kept state (it encrypts the signing keys).
function loadSecret(state: string): string {
  const path = join(state, "secret");
  if (!existsSync(path)) writePrivate(path, randomBytes(32).toString("base64url"));
  return readFileSync(path, "utf8").trim();
}

async function migrate(pool: pg.Pool): Promise<void> {
  const client = await pool.connect();
  try {
    await client.query("select pg_advisory_lock(7301)");
    for (const file of readdirSync(sqlDir).filter((f) => f.endsWith(".sql")).sort()) {
      await client.query(readFileSync(join(sqlDir, file), "utf8"));
    }
  } finally {
    await client.query("select pg_advisory_unlock(7301)").catch(() => undefined);
    client.release();
  }
}

// Reads a request body, at most `limit` bytes; null when it is longer.
function readBody(req: http.IncomingMessage, limit: number): Promise<Buffer | null> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    let over = false;
    req.on("data", (chunk: Buffer) => {
      size += chunk.length;
      if (size > limit) over = true;
      else chunks.push(chunk);
    });
    req.on("end", () => resolve(over ? null : Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

// Reads past a body the service will not look at (its caller was refused); answers its size.
function skipBody(req: http.IncomingMessage): Promise<number> {
  return new Promise((resolve, reject) => {
    let size = 0;
    req.on("data", (chunk: Buffer) => (size += chunk.length));
    req.on("end", () => resolve(size));
    req.on("error", reject);
  });
}

// Opens every pooled connection before the service reports ready, and runs the devices' polls
// once on each in a transaction it rolls back. After a start all devices poll at once, and
// connections made then (a backend each, its catalogs, each function's first compile) kept that
// first round waiting for the pool for a few hundred ms.
async function warmPool(pool: pg.Pool, size: number): Promise<void> {
  const clients = await Promise.all(Array.from({ length: size }, () => pool.connect()));
  const claims = JSON.stringify({ sub: "warm-up", role: "authenticated" });
  const polls: [string, unknown][] = [
    ["clipboard_sync_v3", { p_action: "recent", p_data: { after: "0" } }],
    ["clipboard_sync_v3", { p_action: "pull", p_data: { after: "0", originAfter: "0" } }],
    ["clipboard_metadata_v1", { p_action: "pull", p_data: { after: "0" } }],
  ];
  try {
    await Promise.all(
      clients.map(async (client) => {
        for (const [name, args] of polls) {
          await client.query("begin");
          await client.query({ ...rpcStatement, values: [name, JSON.stringify(args), claims, Date.now(), null] }).catch(() => undefined);
          await client.query("rollback");
        }
      }),
    );
  } finally {
    for (const client of clients) client.release();
  }
}

async function authReply(auth: Auth, req: http.IncomingMessage, origin: string, body: Buffer): Promise<Reply> {
  const headers = new Headers();
  for (const [name, value] of Object.entries(req.headers)) {
    if (value === undefined) continue;
    for (const v of Array.isArray(value) ? value : [value]) headers.append(name, v);
  }
  const method = req.method ?? "GET";
  const request = new Request(origin + (req.url ?? "/"), {
    method,
    headers,
    body: method === "GET" || method === "HEAD" ? undefined : new Uint8Array(body),
  });
  const response = await auth.handler(request);
  const out: [string, string][] = [];
  response.headers.forEach((value, name) => {
    if (name !== "set-cookie") out.push([name, value]);
  });
  for (const cookie of response.headers.getSetCookie()) out.push(["set-cookie", cookie]);
  return { status: response.status, headers: out, body: Buffer.from(await response.arrayBuffer()) };
}

// A JSON body read once for the gateway and the fault rules: its text, and its value
// (undefined when it is not JSON); or the refusal of a body that is not UTF-8 or nests too
// deep. Bodies of other types are not decoded at all.
function parseJson(body: Buffer, contentType: string | undefined): { text: string; parsed: unknown } | Reply {
  if (!contentType?.includes("json") || body.length === 0) return { text: "", parsed: undefined };
  const read = readJson(body);
  if (!("refused" in read)) return read;
  return read.refused === "INVALID_UTF8"
    ? errorReply(400, "INVALID_UTF8", "The body is not UTF-8")
    : errorReply(400, "JSON_TOO_DEEP", `The body nests more than ${maxDepth} levels`);
}

// The member that fault rules match besides the path: the RPC action or pairing path.
function ruleAction(parsed: unknown): string | undefined {
  if (parsed === null || typeof parsed !== "object") return undefined;
  const value = parsed as Record<string, unknown>;
  const action = value.p_action ?? value.p_path;
  return typeof action === "string" ? action : undefined;
}

function sendReply(res: http.ServerResponse, reply: Reply, rule: FaultRule | undefined): void {
  if (rule?.close) {
    res.socket?.destroy();
    return;
  }
  const headers: Record<string, string | string[]> = {};
  for (const [name, value] of reply.headers) {
    const lower = name.toLowerCase();
    if (lower === "content-length" || lower === "transfer-encoding" || lower === "content-encoding") continue;
    const prev = headers[lower];
    headers[lower] = prev === undefined ? value : ([] as string[]).concat(prev, value);
  }
  headers["content-length"] = String(reply.body.length);
  res.writeHead(reply.status, headers);
  if (rule?.dropAfterBytes !== undefined && rule.dropAfterBytes < reply.body.length) {
    res.write(reply.body.subarray(0, rule.dropAfterBytes), () => res.socket?.destroy());
    return;
  }
  res.end(reply.body);
}

async function main(): Promise<void> {
  const state = setting("QN_SERVICE_STATE");
  const tlsDir = setting("QN_SERVICE_TLS");
  const port = Number(process.env.QN_SERVICE_PORT ?? "0");
  const controlPort = Number(process.env.QN_SERVICE_CONTROL_PORT ?? "0");

  const poolSize = 16;
  const pool = new pg.Pool({
    host: setting("QN_SERVICE_PGHOST"),
    user: "qn_admin",
    database: "postgres",
    max: poolSize,
    min: poolSize, // opened at start (warmPool) and kept
    statement_timeout: 10000,
    options: "-c search_path=auth,public",
  });
  pool.on("error", (error) => log(`database connection failed: ${error.message}`));
  await migrate(pool);
  const constants = buildConstants();
  await pool.query(
    `insert into qn.settings (name, value) values ('pair_request_label', $1), ('pair_environment', $2)
     on conflict (name) do update set value = excluded.value`,
    [constants.requestLabel, constants.environmentId],
  );

  const server = https.createServer({
    key: readFileSync(join(tlsDir, "server.key")),
    cert: readFileSync(join(tlsDir, "server.crt")),
    minVersion: "TLSv1.2",
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  const servicePort = (server.address() as AddressInfo).port;
  const host = `127.0.0.1:${servicePort}`;
  const origin = `https://${host}`;

  const mail = new MailSink();
  const clock = new ServiceClock();
  const faults = new FaultRules();
  const requestLog = new RequestLog();
  const signInGuard = new SignInGuard(pool, () => clock.now());
  const auth = createAuth({ pool, origin, secret: loadSecret(state), mail, guard: signInGuard });
  const gateway = new Gateway({
    pool,
    clock,
    origin,
    jwks: async () => (await auth.api.getJwks()) as unknown as import("jose").JSONWebKeySet,
    log,
  });

  server.on("request", (req: http.IncomingMessage, res: http.ServerResponse) => {
    void (async () => {
      const started = performance.now();
      const method = req.method ?? "GET";
      const path = (req.url ?? "/").split("?")[0];
      const contentType = req.headers["content-type"];
      let reply: Reply;
      let rule: FaultRule | undefined;
      let body: Buffer | null = Buffer.alloc(0);
      let unread: number | undefined; // the size of a body refused before it was read as JSON
      let parsed: unknown;
      let action: string | undefined;
      try {
        // An RPC caller is known before its body is read; fault rules meet only the calls the
        // gateway lets through.
        const call = path.startsWith(rpcPrefix) ? await gateway.admit(method, path, contentType, req.headers.authorization) : undefined;
        if (call && "refused" in call) {
          unread = await skipBody(req);
          reply = call.refused;
        } else if ((body = await readBody(req, maxBody)) === null) {
          reply = errorReply(413, "PAYLOAD_TOO_LARGE", "The body is larger than 2 MiB");
        } else {
          const json = parseJson(body, contentType);
          if ("status" in json) {
            unread = body.length;
            reply = json;
          } else {
            parsed = json.parsed;
            action = ruleAction(parsed);
            rule = faults.take(path, action);
            if (rule?.delayMs) await new Promise((r) => setTimeout(r, rule!.delayMs));
            if (rule?.status !== undefined) reply = ruleReply(rule);
            else if (call) reply = await gateway.handle(call, json.text, parsed);
            else if (path === authBasePath || path.startsWith(`${authBasePath}/`)) reply = await authReply(auth, req, origin, body);
            else reply = errorReply(404, "NOT_FOUND", "No such path");
            if (rule && rule.status === undefined) reply = alterReply(rule, reply);
          }
        }
      } catch (error) {
        log(`request ${method} ${path} failed: ${error instanceof Error ? error.stack : String(error)}`);
        reply = errorReply(500, "INTERNAL", "Internal error");
      }
      requestLog.add({
        time: Date.now(),
        method,
        path,
        action,
        status: rule?.close ? null : reply.status,
        ms: Math.round((performance.now() - started) * 100) / 100,
        fault: rule?.id,
        requestHeaders: req.headers,
        request: unread ?? body,
        requestParsed: parsed,
        replyHeaders: reply.headers,
        reply: reply.body,
      });
      sendReply(res, reply, rule);
    })().catch((error) => {
      log(`reply failed: ${error instanceof Error ? error.stack : String(error)}`);
      res.socket?.destroy();
    });
  });
  server.on("tlsClientError", () => undefined);
  // Devices poll every half second over kept connections; closing them after the default 5 s
  // of quiet races the next request.
  server.keepAliveTimeout = 120_000;
  server.headersTimeout = 125_000;

  const controlToken = randomBytes(32).toString("base64url");
  const authContext = await auth.$context;
  const control = http.createServer((req, res) => {
    void (async () => {
      const body = (await readBody(req, maxBody)) ?? Buffer.alloc(0);
      const reply = await handleControl(
        {
          token: controlToken,
          mail,
          faults,
          log: requestLog,
          clock,
          setSignInLimits: (limits) => signInGuard.set(limits),
          setQuota: async (owner, bytes) => {
            await pool.query("select api.set_quota($1, $2)", [owner, bytes]);
          },
          mint: (claims) =>
            signJWT({ context: authContext } as unknown as Parameters<typeof signJWT>[0], {
              options: jwtOptions(origin),
              payload: { ...claims, iat: Math.floor(Date.now() / 1000) },
            }),
          setMetadataInitialized: async (fromStart) => {
            await pool.query(
              `insert into qn.settings (name, value) values ('metadata_initialized_from_start', $1)
               on conflict (name) do update set value = excluded.value`,
              [String(fromStart)],
            );
          },
          setListening: async (open) => {
            if (open === server.listening) return;
            if (!open) {
              const closed = new Promise<void>((resolve) => server.close(() => resolve()));
              server.closeAllConnections();
              await closed;
              return;
            }
            await new Promise<void>((resolve, reject) => {
              server.once("error", reject);
              server.listen(servicePort, "127.0.0.1", () => {
                server.off("error", reject);
                resolve();
              });
            });
          },
          revokeGrant: async (id) =>
            ((await pool.query("update qn.grants set revoked_at = $2 where id = $1 and revoked_at is null", [id, clock.now()])).rowCount ?? 0) > 0,
          reset: async () => {
            await pool.query("select api.reset_all()");
            mail.clear();
            faults.clear();
            requestLog.clear();
            clock.reset();
            gateway.forgetKeys();
          },
        },
        req.method ?? "GET",
        new URL(req.url ?? "/", "http://127.0.0.1"),
        req.headers.authorization,
        body,
      );
      sendReply(res, reply, undefined);
    })().catch((error) => {
      log(`control request failed: ${error instanceof Error ? error.stack : String(error)}`);
      res.socket?.destroy();
    });
  });
  await new Promise<void>((resolve, reject) => {
    control.once("error", reject);
    control.listen(controlPort, "127.0.0.1", resolve);
  });
  const controlUrl = `http://127.0.0.1:${(control.address() as AddressInfo).port}`;

  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    setTimeout(() => process.exit(0), 1500).unref();
    server.close();
    control.close();
    server.closeAllConnections();
    control.closeAllConnections();
    pool.end().then(
      () => process.exit(0),
      () => process.exit(0),
    );
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);

  await warmPool(pool, poolSize);
  writePrivate(
    join(state, "ready"),
    [
      `pid=${process.pid}`,
      `host=${host}`,
      `rest_base=${origin}`,
      `auth_base=${origin}${authBasePath}`,
      `control=${controlUrl}`,
      `control_token=${controlToken}`,
      "",
    ].join("\n"),
  );
  log(`listening on ${origin} (control ${controlUrl})`);
}

main().catch((error) => {
  log(`start failed: ${error instanceof Error ? error.stack : String(error)}`);
  process.exit(1);
});
