// The service's primary process: prepares the database, starts the workers (they share the
// HTTPS listener through the cluster module), serves the control API on its own loopback
// port, and holds the state the control API sets for every worker at once: fault
// rules, sign-in codes and the service clock. Every change reaches all workers before its
// control request is answered.
import cluster, { type Worker } from "node:cluster";
import { randomBytes } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { availableParallelism } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import pg from "pg";
import { signJWT } from "better-auth/plugins/jwt";
import { createAuth, jwtOptions, authBasePath } from "./auth.js";
import { Channel } from "./channel.js";
import { ServiceClock } from "./clock.js";
import { buildConstants } from "./constants.js";
import { handleControl } from "./control.js";
import { FaultRules } from "./faults.js";
import { maxBody } from "./gateway.js";
import { MailSink } from "./mail.js";
import { migrate } from "./migrate.js";
import { mergeLogs, type Ordered } from "./requestlog.js";
import { databaseName, log, readBody, sendReply, setting, writePrivate } from "./serve.js";
import { SignInGuard } from "./signinlimits.js";
import type { WorkerStart } from "./worker.js";

const here = dirname(fileURLToPath(import.meta.url));
const sqlDir = join(here, "..", "sql");

// The auth library's secret survives restarts of a kept state (it encrypts the signing keys).
function loadSecret(state: string): string {
  const path = join(state, "secret");
  if (!existsSync(path)) writePrivate(path, randomBytes(32).toString("base64url"));
  return readFileSync(path, "utf8").trim();
}

async function migrateOnce(pool: pg.Pool): Promise<void> {
  const client = await pool.connect();
  try {
    const applied = await migrate(client, sqlDir);
    if (applied.length > 0) log(`applied ${applied.join(" ")}`);
  } finally {
    client.release();
  }
}

// Workers, and database connections per worker. With PostgreSQL on this machine (reached by
// its Unix socket) half the cores go to workers and the rest to the database: on 16 cores,
// 200 clients without pause got 11,100 requests a second and p95 45 ms from 8 workers, 9,700
// and 50 ms from 16. Every call is one statement, so about four busy backends a core keep
// PostgreSQL fed; more only queue inside it. At most 128 in all, so that two services fit in
// the cluster's 300 connections (cloud-service/scripts/lib.sh).
function sizing(pgHost: string): { workers: number; poolSize: number } {
  const cores = availableParallelism();
  const asked = Number(process.env.QN_SERVICE_WORKERS ?? "");
  const workers = Number.isInteger(asked) && asked > 0 ? asked : pgHost.startsWith("/") ? Math.ceil(cores / 2) : cores;
  const total = Math.min(128, Math.max(16, 4 * cores));
  return { workers, poolSize: Math.max(1, Math.ceil(total / workers)) };
}

export async function runPrimary(): Promise<void> {
  const state = setting("QN_SERVICE_STATE");
  setting("QN_SERVICE_TLS"); // read by the workers; missing, the start fails here
  const controlPort = Number(process.env.QN_SERVICE_CONTROL_PORT ?? "0");
  const { workers: workerCount, poolSize } = sizing(setting("QN_SERVICE_PGHOST"));

  const pool = new pg.Pool({
    host: setting("QN_SERVICE_PGHOST"),
    user: "qn_admin",
    database: databaseName(),
    max: 2,
    statement_timeout: 10000,
    options: "-c search_path=auth,public",
  });
  pool.on("error", (error) => log(`database connection failed: ${error.message}`));
  await migrateOnce(pool);
  const constants = buildConstants();
  await pool.query(
    `insert into qn.settings (name, value) values ('pair_request_label', $1), ('pair_environment', $2)
     on conflict (name) do update set value = excluded.value`,
    [constants.requestLabel, constants.environmentId],
  );

  const secret = loadSecret(state);
  const ticketKeys = randomBytes(48).toString("base64");
  const mail = new MailSink();
  const clock = new ServiceClock();
  const faults = new FaultRules();
  let listenPort = Number(process.env.QN_SERVICE_PORT ?? "0");
  let listening = true;
  let stopping = false;

  // A worker hears changes once it has asked for its start: a message sent before it listens
  // for messages is lost, and what changed before is in the start it gets.
  interface Running {
    channel: Channel;
    started: boolean;
    ready: boolean;
  }
  const workers = new Map<Worker, Running>();
  // A worker that dies meanwhile needs no change: its replacement starts with the state of then.
  const broadcast = async (kind: string, data?: unknown): Promise<unknown[]> =>
    Promise.all(
      [...workers]
        .filter(([, r]) => r.started)
        .map(([w, r]) =>
          r.channel.ask(kind, data).catch((error: unknown) => {
            if (w.isConnected()) throw error;
          }),
        ),
    );
  // Rules used up by a request leave the workers' copies too; a worker that still thinks one
  // is there only asks once in vain.
  const takeRule = (data: unknown) => {
    const { path, action } = data as { path: string; action?: string };
    const before = faults.list().length;
    const rule = faults.take(path, action) ?? null;
    if (faults.list().length !== before) void broadcast("faults", faults.list()).catch(() => undefined);
    return rule;
  };

  const fork = (onReady: (port: number) => void, onEarlyExit: (code: number | null) => void): Worker => {
    const worker = cluster.fork();
    const running: Running = { channel: new Channel(worker), started: false, ready: false };
    running.channel
      .serve("start", (): WorkerStart => {
        running.started = true;
        return { listenPort, listening, poolSize, secret, ticketKeys, clock: clock.state(), rules: faults.list() };
      })
      .serve("take", takeRule)
      .serve("mail", (data) => {
        const { email, code } = data as { email: string; code: string };
        mail.deliver(email, code);
      })
      .serve("ready", (data) => {
        running.ready = true;
        onReady((data as { port: number }).port);
      });
    workers.set(worker, running);
    worker.on("exit", (code, signal) => {
      workers.delete(worker);
      if (stopping) return;
      if (!running.ready) return onEarlyExit(code);
      // The others go on serving; a new worker takes its place with the state of now.
      log(`worker ${worker.process.pid} exited (${signal ?? code}); starting another`);
      fork(
        () => undefined,
        (c) => log(`a replacement worker exited while starting (${c})`),
      );
    });
    return worker;
  };

  const ports = await Promise.all(
    Array.from(
      { length: workerCount },
      () =>
        new Promise<number>((resolve, reject) => {
          fork(resolve, (code) => reject(new Error(`a worker exited while starting (${code})`)));
        }),
    ),
  );
  const port = ports[0];
  if (ports.some((p) => p !== port)) throw new Error(`the workers listen on different ports: ${ports.join(" ")}`);
  const host = `127.0.0.1:${port}`;
  const origin = `https://${host}`;

  // The primary's own view of the auth service: it mints tokens for the tests.
  const signInGuard = new SignInGuard(pool, () => clock.now());
  const auth = createAuth({ pool, origin, secret, mail, guard: signInGuard });
  const authContext = await auth.$context;
  const controlToken = randomBytes(32).toString("base64url");

  const control = http.createServer((req, res) => {
    void (async () => {
      const body = (await readBody(req, maxBody)) ?? Buffer.alloc(0);
      const reply = await handleControl(
        {
          token: controlToken,
          mail,
          faults: {
            list: () => faults.list(),
            add: async (input) => {
              const rule = faults.add(input);
              await broadcast("faults", faults.list());
              return rule;
            },
            clear: async () => {
              faults.clear();
              await broadcast("faults", []);
            },
          },
          log: {
            list: async () => mergeLogs((await broadcast("log")) as Ordered[][]),
            clear: async () => void (await broadcast("log-clear")),
          },
          clock: {
            state: () => clock.state(),
            set: async (offsetMs, frozenAt) => {
              clock.set(offsetMs, frozenAt);
              await broadcast("clock", { offsetMs, frozenAt });
            },
          },
          workers: () => [...workers].map(([w, r]) => ({ pid: w.process.pid ?? 0, ready: r.ready })),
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
            listening = open;
            // Listening again makes a new socket on the port itself; later workers join that one.
            listenPort = port;
            await broadcast("listener", open);
          },
          revokeGrant: async (id) =>
            ((
              await pool.query("update qn.grants set revoked_at = $2 where id = $1 and revoked_at is null", [
                id,
                clock.now(),
              ])
            ).rowCount ?? 0) > 0,
          reset: async () => {
            await pool.query("select api.reset_all()");
            mail.clear();
            faults.clear();
            clock.reset();
            await broadcast("reset");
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

  const stop = () => {
    if (stopping) return;
    stopping = true;
    setTimeout(() => process.exit(0), 1800).unref();
    control.close();
    control.closeAllConnections();
    const exits = [...workers.keys()].map(
      (w) => new Promise<void>((resolve) => (w.isDead() ? resolve() : w.once("exit", () => resolve()))),
    );
    for (const w of workers.keys()) w.process.kill("SIGTERM");
    void Promise.all([...exits, pool.end().catch(() => undefined)]).then(() => process.exit(0));
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);

  writePrivate(
    join(state, "ready"),
    [
      `pid=${process.pid}`,
      `host=${host}`,
      `rest_base=${origin}`,
      `auth_base=${origin}${authBasePath}`,
      `control=${controlUrl}`,
      `control_token=${controlToken}`,
      `workers=${workerCount}`,
      "",
    ].join("\n"),
  );
  log(
    `listening on ${origin} with ${workerCount} workers, ${poolSize} database connections each (control ${controlUrl})`,
  );
}
