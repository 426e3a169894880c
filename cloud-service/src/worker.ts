// One worker of the service: the HTTPS listener (shared by all workers through the cluster
// module) for the auth paths and the RPC gateway, with a database pool of its own. It keeps no
// state that another worker needs: fault rules and sign-in codes live in the primary process,
// which also sends it the service clock, and its request log is read through the primary.
import { readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import pg from "pg";
import { authBasePath, createAuth, type Auth } from "./auth.js";
import { Channel } from "./channel.js";
import { ServiceClock } from "./clock.js";
import { alterReply, FaultMirror, ruleReply, type FaultRule } from "./faults.js";
import { Gateway, maxBody, rpcPrefix, rpcStatement } from "./gateway.js";
import { maxDepth, readJson } from "./json.js";
import { errorReply, type Reply } from "./reply.js";
import { RequestLog } from "./requestlog.js";
import { databaseName, log, readBody, sendReply, setting } from "./serve.js";
import { SignInGuard } from "./signinlimits.js";

// What the primary hands a worker when it starts: its listener, secrets and the shared state.
export interface WorkerStart {
  // What to listen on. Workers that listen alike share one socket, so all use the same value:
  // 0 at the start gives each the port the first one got.
  listenPort: number;
  listening: boolean;
  poolSize: number;
  secret: string;
  ticketKeys: string; // base64; the same in every worker, so a TLS session resumes on any
  clock: { offsetMs: number; frozenAt: number | null };
  rules: FaultRule[];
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

// Opens every pooled connection before the worker reports ready, and runs the devices' polls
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
          await client
            .query({ ...rpcStatement, values: [name, JSON.stringify(args), claims, Date.now(), null] })
            .catch(() => undefined);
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

export async function runWorker(): Promise<void> {
  const primary = new Channel(process);
  const clock = new ServiceClock();
  const faults = new FaultMirror();
  const requestLog = new RequestLog();
  let liveGateway: Gateway | undefined;
  let server: https.Server | undefined;
  let servicePort = 0;

  const setListening = async (open: boolean): Promise<void> => {
    if (!server || open === server.listening) return;
    const s = server;
    if (!open) {
      const closed = new Promise<void>((resolve) => s.close(() => resolve()));
      s.closeAllConnections();
      await closed;
      return;
    }
    await new Promise<void>((resolve, reject) => {
      s.once("error", reject);
      s.listen(servicePort, "127.0.0.1", () => {
        s.off("error", reject);
        resolve();
      });
    });
  };
  // Served before the start is asked for, so that no change the primary sends is missed.
  primary
    .serve("clock", (data) => {
      const { offsetMs, frozenAt } = data as WorkerStart["clock"];
      clock.set(offsetMs, frozenAt);
    })
    .serve("faults", (data) => faults.set(data as FaultRule[]))
    .serve("log", () => requestLog.ordered())
    .serve("log-clear", () => requestLog.clear())
    .serve("reset", () => {
      requestLog.clear();
      clock.reset();
      faults.set([]);
      liveGateway?.forgetKeys();
    })
    .serve("listener", (open) => setListening(open as boolean));

  const start = await primary.ask<WorkerStart>("start");
  clock.set(start.clock.offsetMs, start.clock.frozenAt);
  faults.set(start.rules);

  const pool = new pg.Pool({
    host: setting("QN_SERVICE_PGHOST"),
    user: "qn_admin",
    database: databaseName(),
    max: start.poolSize,
    min: start.poolSize, // opened at start (warmPool) and kept
    statement_timeout: 10000,
    options: "-c search_path=auth,public",
  });
  pool.on("error", (error) => log(`database connection failed: ${error.message}`));

  const tlsDir = setting("QN_SERVICE_TLS");
  server = https.createServer({
    key: readFileSync(join(tlsDir, "server.key")),
    cert: readFileSync(join(tlsDir, "server.crt")),
    minVersion: "TLSv1.2",
    ticketKeys: Buffer.from(start.ticketKeys, "base64"),
  });
  const srv = server;

  // Requests that come between the listen and the set-up below wait for it.
  let setUp!: (value: { auth: Auth; gateway: Gateway; origin: string }) => void;
  const ready = new Promise<{ auth: Auth; gateway: Gateway; origin: string }>((resolve) => (setUp = resolve));
  srv.on("request", (req: http.IncomingMessage, res: http.ServerResponse) => {
    void (async () => {
      const { auth, gateway, origin } = await ready;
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
        const call = path.startsWith(rpcPrefix)
          ? await gateway.admit(method, path, contentType, req.headers.authorization)
          : undefined;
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
            if (faults.mayMatch(path, action))
              rule = (await primary.ask<FaultRule | null>("take", { path, action })) ?? undefined;
            if (rule?.delayMs) await new Promise((r) => setTimeout(r, rule!.delayMs));
            if (rule?.status !== undefined) reply = ruleReply(rule);
            else if (call) reply = await gateway.handle(call, json.text, parsed);
            else if (path === authBasePath || path.startsWith(`${authBasePath}/`))
              reply = await authReply(auth, req, origin, body);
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
  srv.on("tlsClientError", () => undefined);
  // Devices poll every half second over kept connections; closing them after the default 5 s
  // of quiet races the next request.
  srv.keepAliveTimeout = 120_000;
  srv.headersTimeout = 125_000;

  servicePort = start.listenPort;
  if (start.listening) {
    await new Promise<void>((resolve, reject) => {
      srv.once("error", reject);
      srv.listen(start.listenPort, "127.0.0.1", () => {
        srv.off("error", reject);
        resolve();
      });
    });
    servicePort = (srv.address() as AddressInfo).port;
  }
  const origin = `https://127.0.0.1:${servicePort}`;
  const signInGuard = new SignInGuard(pool, () => clock.now());
  const mail = { deliver: (email: string, code: string) => primary.ask<void>("mail", { email, code }) };
  const auth = createAuth({ pool, origin, secret: start.secret, mail, guard: signInGuard });
  const gateway = new Gateway({
    pool,
    clock,
    origin,
    jwks: async () => (await auth.api.getJwks()) as unknown as import("jose").JSONWebKeySet,
    log,
  });
  liveGateway = gateway;
  setUp({ auth, gateway, origin });

  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    setTimeout(() => process.exit(0), 1200).unref();
    srv.close();
    srv.closeAllConnections();
    pool.end().then(
      () => process.exit(0),
      () => process.exit(0),
    );
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", () => undefined); // a terminal's ^C reaches the primary, which stops us
  process.on("disconnect", stop);

  await warmPool(pool, start.poolSize);
  await primary.ask("ready", { port: servicePort });
}
