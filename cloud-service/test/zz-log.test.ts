// Runs last: after the whole suite the request log and the service's own log hold no cookie
// value, JWT or sign-in code.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { after, test } from "node:test";
import {
  authGet,
  authPost,
  closeClient,
  control,
  freshEmail,
  ok,
  publish,
  sendCode,
  sessionCookie,
  sha256,
  type Json,
} from "./client.js";

after(closeClient);

test("no secret reaches a log", async () => {
  const email = freshEmail();
  const code = await sendCode(email);
  const signedIn = await authPost("sign-in/email-otp", { email, otp: code });
  const cookie = sessionCookie(signedIn)!;
  const session = await authGet("get-session", cookie);
  const jwt = (await authGet("token", cookie)).json().token as string;
  await ok(jwt, "head", {});
  const long = "L".repeat(1000);
  await publish(jwt, long);
  const large = "G".repeat(20000);
  await publish(jwt, large);
  const anonymous = (await authGet("token/anonymous")).json().token as string;
  await authPost("sign-out", {}, cookie);

  const secrets = [
    cookie.slice(cookie.indexOf("=") + 1),
    decodeURIComponent(cookie.slice(cookie.indexOf("=") + 1)).split(".")[0],
    jwt,
    anonymous,
    String(session.headers["set-auth-jwt"]),
  ];
  const { entries } = await control("GET", "/log");
  assert.ok(entries.length > 50, "the log holds the whole suite");
  const logged = JSON.stringify(entries);
  for (const secret of secrets) {
    const at = logged.indexOf(secret);
    assert.ok(at < 0, `a secret in the request log: ${logged.slice(Math.max(0, at - 300), at + 20)}`);
  }
  assert.ok(!/eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\./.test(logged), "a JWT in the request log");
  // Grant tokens ride inside signed request bodies; those are read member by member too.
  assert.ok(!/"token":"(?!\[redacted\])/.test(logged), "a token member in the request log");
  assert.ok(
    entries.some((e: { path: string }) => e.path.endsWith("/clipboard_pairing_v2")),
    "the log holds pairing requests",
  );
  assert.ok(!logged.includes(`"otp":"${code}"`) && !logged.includes(`"code":"${code}"`), "the code in the request log");
  const signIns = entries.filter((e: { path: string }) => e.path === "/neondb/auth/sign-in/email-otp");
  assert.ok(signIns.length > 10);
  for (const e of signIns) assert.equal(e.request.otp, "[redacted]");
  assert.ok(signIns.every((e: Json) => e.status !== 200 || e.replyHeaders["set-cookie"] === "[redacted]"));
  // A long text is kept as its length and digest.
  const published = entries.filter(
    (e: Json) => e.action === "publish" && e.request?.p_data?.data?.sha256 === sha256(long),
  );
  assert.deepEqual(
    published.map((e: Json) => e.request.p_data.data),
    [{ length: 1000, sha256: sha256(long) }],
  );
  // A large request is kept as its digest, and its members with their long texts digested.
  const large_ = entries.filter(
    (e: Json) => e.action === "publish" && e.request?.body?.p_data?.data?.sha256 === sha256(large),
  );
  assert.equal(large_.length, 1);
  assert.match(large_[0].request.sha256, /^[0-9a-f]{64}$/);
  assert.equal(large_[0].request.body.p_data.part, 0);

  const file = process.env.QN_CLOUD_SERVICE_LOG;
  if (file && existsSync(file)) {
    const text = readFileSync(file, "utf8");
    for (const secret of [...secrets, code]) assert.ok(!text.includes(secret), "a secret in the service log");
  }
});
