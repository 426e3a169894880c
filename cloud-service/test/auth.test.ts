// Sign-in with e-mail codes, sessions, API tokens and the bearer checks of the gateway.
import assert from "node:assert/strict";
import { generateKeyPair, SignJWT } from "jose";
import { createHash } from "node:crypto";
import { after, afterEach, before, describe, test } from "node:test";
import pg from "pg";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import https from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  authGet,
  authPost,
  call,
  closeClient,
  control,
  freshEmail,
  jwtPayload,
  origin,
  part,
  randomDigest,
  request,
  rpc,
  rpcRaw,
  sendCode,
  sessionCookie,
  signIn,
  uuid,
  type Account,
  type Response,
} from "./client.js";

// The database itself, to see how codes are stored and to take the signing key away.
const db = new pg.Pool({ host: process.env.QN_CLOUD_PGHOST, user: "qn_admin", database: "postgres", max: 2 });
after(async () => {
  await db.end();
  closeClient();
});

// First in the suite: a reset empties everything and signs with a new key from then on.
describe("reset", () => {
  test("forgets accounts, sessions, codes, rules and the signing key", async () => {
    const account = await signIn();
    const waiting = freshEmail();
    await sendCode(waiting);
    await control("POST", "/faults", { path: "/nowhere", status: 500 });
    await control("POST", "/clock", { offsetMs: 1000 });
    await control("POST", "/reset");
    assert.equal((await rpc(account.token, "head", {})).status, 401);
    assert.equal((await authGet("get-session", account.cookie)).json(), null);
    await assert.rejects(control("GET", `/otp?email=${encodeURIComponent(waiting)}`), /404/);
    assert.deepEqual((await control("GET", "/faults")).rules, []);
    assert.equal((await control("GET", "/clock")).offsetMs, 0);
    const again = await signIn(account.email);
    assert.notEqual(again.id, account.id);
    assert.equal((await rpc(again.token, "head", {})).status, 200);
  });
});

describe("sign-in", () => {
  test("a code signs in, the session answers the account and its token", async () => {
    const email = freshEmail();
    const code = await sendCode(email);
    assert.match(code, /^[0-9]{6}$/);
    const res = await authPost("sign-in/email-otp", { email, otp: code });
    assert.equal(res.status, 200);
    const user = res.json().user;
    assert.equal(typeof user.id, "string");
    assert.equal(user.email, email);
    const cookie = sessionCookie(res);
    assert.ok(cookie, "a session cookie");
    assert.match(cookie!, /\.session_token=/);

    const session = await authGet("get-session", cookie);
    assert.equal(session.status, 200);
    assert.equal(session.json().user.id, user.id);

    const token = await authGet("token", cookie);
    assert.equal(token.status, 200);
    const claims = jwtPayload(token.json().token);
    assert.equal(claims.sub, user.id);
    assert.equal(claims.role, "authenticated");
    assert.equal(claims.sid, session.json().session.id);
    const left = (claims.exp as number) - Date.now() / 1000;
    assert.ok(left >= 840 && left <= 900, `exp - now = ${left}`);

    // The same address signs in to the same account.
    const again = await authPost("sign-in/email-otp", { email, otp: await sendCode(email) });
    assert.equal(again.json().user.id, user.id);

    const out = await authPost("sign-out", {}, cookie);
    assert.equal(out.status, 200);
    const gone = await authGet("get-session", cookie);
    assert.equal(gone.status, 200);
    assert.equal(gone.json(), null);
    assert.equal((await authGet("token", cookie)).status, 401);
  });

  test("three wrong codes are refused, then even the right one", async () => {
    const email = freshEmail();
    const code = await sendCode(email);
    const wrong = code === "000000" ? "111111" : "000000";
    for (let i = 0; i < 3; i++) {
      const res = await authPost("sign-in/email-otp", { email, otp: wrong });
      assert.equal(res.status, 400);
      assert.equal(res.json().code, "INVALID_OTP");
    }
    const res = await authPost("sign-in/email-otp", { email, otp: code });
    assert.equal(res.json().code, "TOO_MANY_ATTEMPTS");
    assert.equal(sessionCookie(res), undefined);
  });

  test("a code is stored as its hash only", async () => {
    const email = freshEmail();
    const code = await sendCode(email);
    const { rows } = await db.query("select value from auth.verification where identifier = $1", [
      `sign-in-otp-${email}`,
    ]);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].value.split(":")[0], createHash("sha256").update(code).digest("base64url"));
  });

  test("a session token as bearer counts only with its signature", async () => {
    const email = freshEmail();
    const res = await authPost("sign-in/email-otp", { email, otp: await sendCode(email) });
    const signed = String(res.headers["set-auth-token"]);
    assert.match(signed, /^[^.]+\.[^.]+$/);
    const session = (bearer: string) =>
      request("GET", "/neondb/auth/get-session", {
        headers: { authorization: `Bearer ${bearer}`, accept: "application/json" },
      });
    assert.equal((await session(signed)).json().user.id, res.json().user.id);
    assert.equal((await session(signed.split(".")[0])).json(), null);
  });

  test("a cookie sent from another origin changes nothing", async () => {
    const account = await signIn();
    const res = await authPost("sign-out", {}, account.cookie, "https://evil.test");
    assert.equal(res.status, 403);
    const session = await authGet("get-session", account.cookie);
    assert.equal(session.json().user.id, account.id);
  });

  test("the anonymous token names no account and opens no account function", async () => {
    const res = await authGet("token/anonymous");
    assert.equal(res.status, 200);
    const token = res.json().token as string;
    const claims = jwtPayload(token);
    assert.match(claims.sub as string, /^anon:[0-9a-f-]{36}$/);
    assert.equal(claims.role, "anonymous");
    const left = (claims.exp as number) - Date.now() / 1000;
    assert.ok(left > 64 * 60 && left <= 65 * 60, `exp - now = ${left}`);
    assert.equal((await rpc(token, "head", {})).status, 401);
  });
});

describe("bearer tokens of the gateway", () => {
  let account: Account;
  const tokens = new Map<string, string | undefined>();
  before(async () => {
    account = await signIn();
    const now = Math.floor(Date.now() / 1000);
    const { privateKey } = await generateKeyPair("EdDSA", { crv: "Ed25519" });
    // A token of the right shape and key id, signed by a key the service never made.
    const header = JSON.parse(Buffer.from(account.token.split(".")[0], "base64url").toString());
    tokens.set("none", undefined);
    tokens.set("garbage", "not.a.token");
    tokens.set(
      "signed with another key",
      await new SignJWT({ sub: account.id, role: "authenticated" })
        .setProtectedHeader({ alg: "EdDSA", kid: header.kid })
        .setIssuer(origin)
        .setAudience(origin)
        .setExpirationTime(now + 600)
        .sign(privateKey),
    );
    tokens.set(
      "expired",
      (await control("POST", "/jwt", { sub: account.id, role: "authenticated", exp: now - 10 })).token,
    );
    tokens.set("anonymous", (await authGet("token/anonymous")).json().token);
    tokens.set(
      "minted",
      (await control("POST", "/jwt", { sub: account.id, role: "authenticated", exp: now + 600 })).token,
    );
  });

  for (const name of ["none", "garbage", "signed with another key", "expired", "anonymous"]) {
    test(`${name} → 401`, async () => {
      const res = await rpcRaw(tokens.get(name), JSON.stringify({ p_action: "head", p_data: {} }));
      assert.equal(res.status, 401);
      assert.match(String(res.headers["www-authenticate"]), /^Bearer/);
    });
  }

  test("a token stops passing when its session is signed out or its account deleted", async () => {
    const out = await signIn();
    const stays = await signIn(out.email); // another session of the same account
    const gone = await signIn();
    const calls: [string, string, Record<string, unknown>][] = [
      ["head", "clipboard_sync_v3", { p_action: "head", p_data: {} }],
      ["publish", "clipboard_sync_v3", { p_action: "publish", p_data: part(uuid(), randomDigest(), 0, 1, "sealed") }],
      ["heartbeat", "clipboard_devices_v2", { p_profile: null }],
    ];
    for (const who of [out, stays, gone]) assert.equal((await rpc(who.token, "head", {})).status, 200);
    assert.equal((await authPost("sign-out", {}, out.cookie)).status, 200);
    await db.query('delete from auth."user" where id = $1', [gone.id]);
    for (const [name, who, status] of [
      ["signed out", out, 401],
      ["deleted account", gone, 401],
      ["the account's other session", stays, 200],
    ] as const) {
      for (const [action, fn, args] of calls) {
        const res = await call(who.token, fn, { ...args });
        assert.equal(res.status, status, `${name} ${action}: ${res.body.toString()}`);
        if (status === 401) {
          assert.equal(res.json().code, "UNAUTHORIZED", `${name} ${action}`);
          assert.match(String(res.headers["www-authenticate"]), /^Bearer/);
        }
      }
    }
  });

  test("the account's own and a minted token pass", async () => {
    assert.equal((await rpc(account.token, "head", {})).status, 200);
    assert.equal((await rpc(tokens.get("minted")!, "head", {})).status, 200);
  });
});

describe("sign-in limits per address", () => {
  const wrongFor = (code: string) => (code === "000000" ? "111111" : "000000");
  const signInWith = (email: string, otp: string) => authPost("sign-in/email-otp", { email, otp });
  const expectLimited = (res: Response, what: string) => {
    assert.equal(res.status, 429, `${what}: ${res.body.toString()}`);
    assert.equal(res.json().code, "TOO_MANY_ATTEMPTS", what);
    assert.ok(Number(res.headers["retry-after"]) > 0, `${what}: retry-after ${res.headers["retry-after"]}`);
  };
  afterEach(() => control("POST", "/clock", { offsetMs: 0 }));

  test("the sixth code within ten minutes is refused and sent nowhere; the window passes", async () => {
    const email = freshEmail();
    const codes = [];
    for (let i = 0; i < 5; i++) codes.push(await sendCode(email));
    const sixth = await authPost("email-otp/send-verification-otp", { email: email.toUpperCase(), type: "sign-in" });
    expectLimited(sixth, "the sixth send, in other letter case");
    assert.equal((await control("GET", `/otp?email=${encodeURIComponent(email)}`)).code, codes[4]);
    await sendCode(freshEmail()); // another address is not limited
    // Tests that sign in more often raise the limit.
    await control("POST", "/sign-in-limits", { sends: 6 });
    await sendCode(email);
    await control("POST", "/sign-in-limits", { sends: null });
    expectLimited(await authPost("email-otp/send-verification-otp", { email, type: "sign-in" }), "the seventh send");
    await control("POST", "/clock", { offsetMs: 10 * 60 * 1000 + 1000 });
    const code = await sendCode(email);
    assert.equal((await signInWith(email, code)).status, 200);
  });

  test("after ten failed attempts across codes even the right code is refused until the lock ends, also by a new process", async () => {
    const email = freshEmail();
    // Three wrong guesses kill a code: 3 + 3 + 3 + 1 attempts, the last one by the path that
    // only checks a code.
    for (const guesses of [3, 3, 3]) {
      const code = await sendCode(email);
      for (let i = 0; i < guesses; i++) assert.equal((await signInWith(email, wrongFor(code))).status, 400);
    }
    const checked = await authPost("email-otp/check-verification-otp", {
      email,
      type: "sign-in",
      otp: wrongFor(await sendCode(email)),
    });
    assert.equal(checked.status, 400);
    const code = await sendCode(email);
    const eleventh = await signInWith(email, code);
    expectLimited(eleventh, "the eleventh attempt");
    assert.equal(sessionCookie(eleventh), undefined);
    assert.equal((await signIn()).id.length > 0, true, "another address signs in");

    const restarted = await startService();
    try {
      expectLimited(await restarted.signIn(email, code), "the eleventh attempt at a new process");
    } finally {
      await restarted.stop();
    }
    await control("POST", "/clock", { offsetMs: 15 * 60 * 1000 + 1000 });
    assert.equal((await signInWith(email, code)).status, 200);
  });

  test("attempts sent at once count before any is checked; a sign-in forgives the failures before it", async () => {
    const email = freshEmail();
    const guesses = async (n: number) => {
      const code = await sendCode(email);
      return (await Promise.all(Array.from({ length: n }, () => signInWith(email, wrongFor(code))))).map(
        (r) => r.status,
      );
    };
    const first = await guesses(9);
    assert.ok(
      first.every((s) => s === 400 || s === 403),
      `statuses ${first.join(" ")}`,
    );
    assert.equal((await signInWith(email, await sendCode(email))).status, 200);
    const burst = await guesses(30);
    assert.equal(burst.filter((s) => s === 429).length, 20, `statuses ${burst.join(" ")}`);
  });
});

// A second service process on the same database, as after a restart: nothing of the first one's
// memory, the same certificates and the same auth secret.
async function startService(): Promise<{
  signIn: (email: string, otp: string) => Promise<Response>;
  stop: () => Promise<void>;
}> {
  const tls = dirname(process.env.QN_CLOUD_CA_FILE!);
  const state = mkdtempSync(join(tmpdir(), "qn-second-"));
  copyFileSync(join(dirname(tls), "secret"), join(state, "secret"));
  const child = spawn(process.execPath, ["--import", "tsx", "src/main.ts"], {
    cwd: join(dirname(fileURLToPath(import.meta.url)), ".."),
    env: {
      ...process.env,
      QN_SERVICE_STATE: state,
      QN_SERVICE_TLS: tls,
      QN_SERVICE_PGHOST: process.env.QN_CLOUD_PGHOST,
      QN_SERVICE_PORT: "0",
      QN_SERVICE_CONTROL_PORT: "0",
    },
    stdio: "ignore",
  });
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  const stop = async () => {
    child.kill("SIGTERM");
    await exited;
    rmSync(state, { recursive: true, force: true });
  };
  let host: string | undefined;
  for (let i = 0; i < 300 && host === undefined && child.exitCode === null; i++) {
    await new Promise((r) => setTimeout(r, 100));
    host = /^host=(.*)$/m.exec(existsSync(join(state, "ready")) ? readFileSync(join(state, "ready"), "utf8") : "")?.[1];
  }
  if (host === undefined) {
    await stop();
    throw new Error("the second service did not become ready");
  }
  const ca = readFileSync(process.env.QN_CLOUD_CA_FILE!);
  const signIn = (email: string, otp: string) =>
    new Promise<Response>((resolve, reject) => {
      const req = https.request(
        `https://${host}${"/neondb/auth/sign-in/email-otp"}`,
        {
          method: "POST",
          ca,
          headers: { "content-type": "application/json", origin: `https://${host}`, accept: "application/json" },
        },
        (res) => {
          const chunks: Buffer[] = [];
          res.on("data", (c: Buffer) => chunks.push(c));
          res.on("end", () => {
            const body = Buffer.concat(chunks);
            resolve({
              status: res.statusCode ?? 0,
              headers: res.headers,
              body,
              json: () => JSON.parse(body.toString()),
            });
          });
        },
      );
      req.on("error", reject);
      req.end(JSON.stringify({ email, otp }));
    });
  return { signIn, stop };
}

// Last in this file: it takes away the key every token so far was signed with.
describe("a new signing key", () => {
  test("is fetched once for the first token it signed; tokens of the old key stop passing", async () => {
    const kid = (token: string) => JSON.parse(Buffer.from(token.split(".")[0], "base64url").toString()).kid;
    const used = await signIn();
    assert.equal((await rpc(used.token, "head", {})).status, 200);
    const unused = await signIn();
    await db.query("delete from auth.jwks");
    const renewed = await signIn();
    assert.notEqual(kid(renewed.token), kid(used.token));
    assert.equal((await rpc(renewed.token, "head", {})).status, 200);
    assert.equal((await rpc(unused.token, "head", {})).status, 401);
  });
});
