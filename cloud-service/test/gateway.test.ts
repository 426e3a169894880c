// What the gateway refuses before any SQL runs, how fault rules of the control API bend real
// replies, and that what the control API sets holds for every worker of the service.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { after, afterEach, before, describe, test } from "node:test";
import pg from "pg";
import {
  authPost,
  call,
  closeClient,
  control,
  freshEmail,
  ok,
  part,
  publish,
  randomDigest,
  request,
  rpc,
  rpcRaw,
  signIn,
  uuid,
  type Account,
} from "./client.js";

let a: Account;
before(async () => {
  a = await signIn();
});
afterEach(async () => {
  await control("DELETE", "/faults");
  await control("POST", "/clock", {});
});
const db = new pg.Pool({ host: process.env.QN_CLOUD_PGHOST, user: "qn_admin", database: "postgres", max: 1 });
after(async () => {
  await db.end();
  closeClient();
});

const head = JSON.stringify({ p_action: "head", p_data: {} });
const rpcPath = "/neondb/rest/v1/rpc/clipboard_sync_v3";

describe("requests the gateway refuses", () => {
  test("each malformed request gets its status", async () => {
    const cases: [string, () => Promise<{ status: number }>, number][] = [
      [
        "a form post",
        () => rpcRaw(a.token, "p_action=head", { "content-type": "application/x-www-form-urlencoded" }),
        415,
      ],
      [
        "no content type",
        () => request("POST", rpcPath, { body: head, headers: { authorization: `Bearer ${a.token}` } }),
        415,
      ],
      ["a body over 2 MiB", () => rpcRaw(a.token, Buffer.alloc(2 * 1024 * 1024 + 1, 0x20)), 413],
      ["not JSON", () => rpcRaw(a.token, "{"), 400],
      ["an array", () => rpcRaw(a.token, "[]"), 400],
      ["a NUL escape", () => rpcRaw(a.token, '{"p_action":"head","p_data":{"x":"\\u0000"}}'), 400],
      ["a lone surrogate", () => rpcRaw(a.token, '{"p_action":"head","p_data":{"x":"\\ud800"}}'), 400],
      ["a member missing", () => rpcRaw(a.token, JSON.stringify({ p_action: "head" })), 400],
      ["an extra member", () => rpcRaw(a.token, JSON.stringify({ p_action: "head", p_data: {}, p_extra: 1 })), 400],
      ["an unknown function", () => rpcRaw(a.token, head, {}, "clipboard_nothing"), 404],
      ["a prototype name", () => rpcRaw(a.token, head, {}, "constructor"), 404],
      ["GET", () => request("GET", rpcPath, { headers: { authorization: `Bearer ${a.token}` } }), 405],
    ];
    for (const [name, send, status] of cases) assert.equal((await send()).status, status, name);
    // A body of exactly 2 MiB is read (and then refused for its members, not its size).
    const padded = JSON.stringify({ p_action: "head", p_data: {} }).padEnd(2 * 1024 * 1024, " ");
    assert.equal((await rpcRaw(a.token, padded)).status, 200);
    assert.equal((await rpcRaw(a.token, head, { "content-type": "application/json; charset=utf-8" })).status, 200);
  });
});

describe("failures inside the database", () => {
  test("answer 500 INTERNAL; the database's text reaches the service log only", async () => {
    const account = await signIn();
    // A constraint no upload can meet makes the function fail the way a fault of its own would.
    await db.query("alter table qn.feeds add constraint qn_test_no_bytes check (stored_bytes = 0) not valid");
    let res;
    try {
      res = await rpc(account.token, "publish", part(uuid(), randomDigest(), 0, 1, "x"));
    } finally {
      await db.query("alter table qn.feeds drop constraint qn_test_no_bytes");
    }
    assert.equal(res.status, 500);
    assert.deepEqual(res.json(), { code: "INTERNAL", message: "Internal error" });
    assert.ok(!res.body.toString().includes("qn_test_no_bytes"));
    const file = process.env.QN_CLOUD_SERVICE_LOG;
    if (file && existsSync(file))
      assert.match(readFileSync(file, "utf8"), /rpc clipboard_sync_v3 failed: 23514 .*qn_test_no_bytes/);
    assert.equal((await publish(account.token, "x")).cursor, "1");
  });
});

describe("fault rules", () => {
  test("a status rule answers twice in place of the function, then the function answers", async () => {
    await control("POST", "/faults", {
      path: rpcPath,
      action: "head",
      status: 503,
      body: "busy",
      contentType: "text/plain",
      count: 2,
    });
    for (let i = 0; i < 2; i++) {
      const res = await rpc(a.token, "head", {});
      assert.equal(res.status, 503);
      assert.equal(res.body.toString(), "busy");
      assert.match(String(res.headers["content-type"]), /^text\/plain/);
    }
    assert.equal((await rpc(a.token, "head", {})).status, 200);
  });

  test("a rule for one action leaves the others alone", async () => {
    await control("POST", "/faults", { path: rpcPath, action: "recent", status: 500 });
    assert.equal((await rpc(a.token, "head", {})).status, 200);
    assert.equal((await rpc(a.token, "recent", { after: "0" })).status, 500);
  });

  test("a rule for a signed request's path matches its p_path", async () => {
    const pairing = "/neondb/rest/v1/rpc/clipboard_pairing_v2";
    await control("POST", "/faults", { path: pairing, action: "/pair/state", status: 503, body: "later", count: 1 });
    const signed = (path: string) =>
      call(a.token, "clipboard_pairing_v2", {
        p_key: null,
        p_mac: "A".repeat(43),
        p_nonce: "A".repeat(43),
        p_path: path,
        p_raw: "{}",
        p_time: 0,
      });
    assert.equal((await signed("/pair/confirm")).status, 400);
    assert.equal((await signed("/pair/state")).status, 503);
    assert.equal((await signed("/pair/state")).status, 400);
  });

  test("a redirect with its Location", async () => {
    await control("POST", "/faults", {
      path: rpcPath,
      status: 302,
      headers: { location: "https://evil.test/" },
      body: "",
    });
    const res = await rpc(a.token, "head", {});
    assert.equal(res.status, 302);
    assert.equal(res.headers.location, "https://evil.test/");
  });

  test("a delay holds the real reply back", async () => {
    await control("POST", "/faults", { path: rpcPath, action: "head", delayMs: 2000, count: 1 });
    const started = Date.now();
    const res = await rpc(a.token, "head", {});
    assert.ok(Date.now() - started >= 1990);
    assert.equal(res.status, 200);
  });

  test("a dropped or closed connection fails the request, after the function ran", async () => {
    const account = await signIn();
    await control("POST", "/faults", { path: rpcPath, action: "publish", dropAfterBytes: 10, count: 1 });
    await assert.rejects(publish(account.token, "x"));
    await control("POST", "/faults", { path: rpcPath, action: "publish", close: true, count: 1 });
    await assert.rejects(publish(account.token, "y"));
    assert.equal((await ok(account.token, "head", {})).cursor, "2");
    await control("POST", "/faults", { path: "/neondb/auth/get-session", close: true, count: 1 });
    await assert.rejects(request("GET", "/neondb/auth/get-session"));
  });

  test("a patch changes the real reply only", async () => {
    const account = await signIn();
    await control("POST", "/faults", {
      path: rpcPath,
      action: "publish",
      patch: [{ op: "replace", path: "/cursor", value: "999" }],
      count: 1,
    });
    assert.equal((await publish(account.token, "x")).cursor, "999");
    assert.equal((await ok(account.token, "head", {})).cursor, "1");
  });

  test("a malformed rule is refused", async () => {
    for (const rule of [
      {},
      { path: "x" },
      { path: "/a", status: 99 },
      { path: "/a", bogus: 1 },
      { path: "/a", headers: { a: "b\r\nc: d" } },
    ]) {
      await assert.rejects(control("POST", "/faults", rule), /400/);
    }
  });
});

describe("the service clock", () => {
  test("frozen time stamps commits and serverNow; real time returns", async () => {
    const account = await signIn();
    const frozenAt = Date.now() + 10 * 24 * 3600 * 1000;
    await control("POST", "/clock", { frozenAt });
    await publish(account.token, "x");
    const recent = await ok(account.token, "recent", { after: "0" });
    assert.equal(recent.serverNow, frozenAt);
    assert.equal(recent.events[0].committedAt, frozenAt);
    // Tokens keep the real clock.
    assert.equal((await rpc(account.token, "head", {})).status, 200);
    await control("POST", "/clock", {});
    assert.ok(Math.abs((await ok(account.token, "recent", { after: "0" })).serverNow - Date.now()) < 60000);
  });
});

describe("the recent feed's time", () => {
  test("is never earlier than a commit it names, up to 5 s; a clock set back further stays", async () => {
    const account = await signIn();
    const at = Date.now() + 24 * 3600 * 1000;
    await control("POST", "/clock", { frozenAt: at });
    await publish(account.token, "x");
    // A call that read the clock before the commit it sees.
    await control("POST", "/clock", { frozenAt: at - 1500 });
    assert.equal((await ok(account.token, "recent", { after: "0" })).serverNow, at);
    await control("POST", "/clock", { frozenAt: at - 60000 });
    assert.equal((await ok(account.token, "recent", { after: "0" })).serverNow, at - 60000);
  });
});

describe("the HTTPS listener", () => {
  test("a stopped listener refuses connections and keeps the data; it opens again on its port", async () => {
    const account = await signIn();
    await publish(account.token, "kept");
    await control("POST", "/listener", { open: false });
    try {
      await assert.rejects(rpc(account.token, "head", {}), /ECONNREFUSED|ECONNRESET|socket hang up/);
    } finally {
      await control("POST", "/listener", { open: true });
    }
    assert.equal((await ok(account.token, "recent", { after: "0" })).events.length, 1);
    await assert.rejects(control("POST", "/listener", { open: "no" }), /400/);
  });
});

// Each request below goes on a connection of its own, and the service hands each new
// connection to its next worker, so that a batch reaches every worker.
const batch = 48;

function alone(action: string, data: unknown = {}) {
  return request("POST", rpcPath, {
    body: JSON.stringify({ p_action: action, p_data: data }),
    headers: { "content-type": "application/json", authorization: `Bearer ${a.token}` },
    ownConnection: true,
  });
}

const inParallel = <T>(make: (i: number) => Promise<T>): Promise<T[]> =>
  Promise.all(Array.from({ length: batch }, (_, i) => make(i)));

const workerPids = async (): Promise<number[]> =>
  (await control("GET", "/workers")).workers
    .filter((w: { ready: boolean }) => w.ready)
    .map((w: { pid: number }) => w.pid);

async function until(what: string, condition: () => boolean | Promise<boolean>, deadlineMs = 60_000): Promise<void> {
  const end = Date.now() + deadlineMs;
  while (!(await condition())) {
    if (Date.now() > end) assert.fail(`still not ${what} after ${deadlineMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The test runs on the cores the service was given (scripts/with-cloud-service.sh starts both),
// with PostgreSQL on the same machine: the service leaves half of them to the database.
test(
  "the service runs a worker for every two cores",
  { skip: process.env.QN_SERVICE_WORKERS !== undefined },
  async () => {
    assert.equal((await workerPids()).length, Math.ceil(availableParallelism() / 2));
  },
);

describe("state that the control API sets, across workers", () => {
  test("a counted fault rule answers exactly its count, then is gone", async () => {
    await control("POST", "/faults", { path: rpcPath, action: "head", status: 503, body: "busy", count: 5 });
    const statuses = await inParallel(async () => (await alone("head")).status);
    assert.equal(statuses.filter((s) => s === 503).length, 5, `statuses ${statuses.join(" ")}`);
    assert.equal(statuses.filter((s) => s === 200).length, batch - 5);
    assert.deepEqual((await control("GET", "/faults")).rules, []);
  });

  test("a rule until cleared meets every request; after the clear none", async () => {
    const rule = await control("POST", "/faults", { path: rpcPath, action: "head", status: 418 });
    assert.deepEqual(new Set(await inParallel(async () => (await alone("head")).status)), new Set([418]));
    assert.equal((await control("GET", "/faults")).rules.find((r: { id: string }) => r.id === rule.id)?.hits, batch);
    await control("DELETE", "/faults");
    assert.deepEqual(new Set(await inParallel(async () => (await alone("head")).status)), new Set([200]));
  });

  test("a frozen clock is every worker's service time", async () => {
    const at = Date.now() - 3_600_000;
    await control("POST", "/clock", { frozenAt: at });
    const times = await inParallel(async () => {
      const res = await alone("recent", { after: "0" });
      assert.equal(res.status, 200);
      return res.json().serverNow as number;
    });
    assert.deepEqual(new Set(times), new Set([at]));
  });

  test("the request log holds the requests of every worker, in the order they were answered", async () => {
    await control("DELETE", "/log");
    const cursors = Array.from({ length: batch }, (_, i) => String(1000 + i));
    for (const after of cursors) assert.equal((await alone("recent", { after })).status, 200);
    const entries = (await control("GET", "/log")).entries as {
      path: string;
      request: { p_data?: { after?: string } };
    }[];
    assert.deepEqual(
      entries.filter((e) => e.path === rpcPath).map((e) => e.request.p_data?.after),
      cursors,
    );
  });

  test("a sign-in code is readable whichever worker sent it", async () => {
    const emails = Array.from({ length: 12 }, () => freshEmail());
    await Promise.all(
      emails.map(async (email) => {
        const sent = await authPost("email-otp/send-verification-otp", { email, type: "sign-in" });
        assert.equal(sent.status, 200);
      }),
    );
    for (const email of emails)
      assert.match((await control("GET", `/otp?email=${encodeURIComponent(email)}`)).code, /^\d{6}$/);
  });

  test("a worker that dies is replaced, and the new one has the state set before and while it starts", async () => {
    await control("POST", "/faults", { path: rpcPath, action: "head", status: 418 });
    const before = await workerPids();
    process.kill(before[0], "SIGKILL");
    // A new worker takes a second or two to start: this change comes while it does.
    const at = Date.now() - 7_200_000;
    await control("POST", "/clock", { frozenAt: at });
    await until("replaced", async () => {
      const now = await workerPids();
      return now.length === before.length && !now.includes(before[0]);
    });
    assert.deepEqual(new Set(await inParallel(async () => (await alone("head")).status)), new Set([418]));
    const times = await inParallel(async () => (await alone("recent", { after: "0" })).json().serverNow as number);
    assert.deepEqual(new Set(times), new Set([at]));
  });
});
