// Hostile bodies: nesting without end, bytes that are not UTF-8 and numbers no column can hold
// get a 400 and a code (a 401 first when the caller is unknown), store nothing, and leave the
// service and its request log answering.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  authGet,
  closeClient,
  control,
  ok,
  publish,
  randomDigest,
  request,
  rpcRaw,
  sha256,
  signIn,
  uuid,
  type Account,
  type Json,
} from "./client.js";

let a: Account;
let anonymous: string;
before(async () => {
  a = await signIn();
  anonymous = (await authGet("token/anonymous")).json().token;
});
after(closeClient);

const nested = (depth: number, inner = "0") => "[".repeat(depth) + inner + "]".repeat(depth);
const pull = (after: string) => `{"p_action":"pull","p_data":{"after":${after},"originAfter":"0"}}`;
const pairing = (raw: string, time = String(Date.now())) =>
  `{"p_key":null,"p_mac":"${"m".repeat(43)}","p_nonce":"${"n".repeat(43)}","p_path":"/grant/data","p_raw":${raw},"p_time":${time}}`;

// A request for a sign-in code with this body, as a browser would send it.
const signInBody = (body: string | Buffer) =>
  request("POST", "/neondb/auth/email-otp/send-verification-otp", {
    body,
    headers: { "content-type": "application/json", origin: `https://${process.env.QN_CLOUD_REST_HOST}` },
  });

// The reply's status and code ("error" for the pairing function's own refusals).
async function refusal(
  res: Promise<{ status: number; json(): { code?: string; error?: string } }>,
): Promise<[number, string | undefined]> {
  const r = await res;
  const body = r.json();
  return [r.status, body.code ?? body.error];
}

describe("deeply nested bodies", () => {
  test("are refused before they are parsed, and the service and its log keep answering", async () => {
    const cases: [
      string,
      () => Promise<{ status: number; json(): { code?: string; error?: string } }>,
      number,
      string,
    ][] = [
      ["5,000 levels with a token", () => rpcRaw(a.token, pull(nested(5000))), 400, "JSON_TOO_DEEP"],
      ["1,000,000 levels with a token", () => rpcRaw(a.token, pull(nested(1_000_000))), 400, "JSON_TOO_DEEP"],
      ["1,000,000 levels without a token", () => rpcRaw(undefined, pull(nested(1_000_000))), 401, "UNAUTHORIZED"],
      ["1,000,000 levels with a forged token", () => rpcRaw("x.y.z", pull(nested(1_000_000))), 401, "UNAUTHORIZED"],
      [
        "1,000,000 levels to the sign-in",
        () => signInBody(`{"email":${nested(1_000_000, '"a@b.test"')},"type":"sign-in"}`),
        400,
        "JSON_TOO_DEEP",
      ],
      // A signed request's inner text is JSON of its own, read again by the request log.
      [
        "5,000 levels in a signed text",
        () => rpcRaw(anonymous, pairing(JSON.stringify(`{"id":${nested(5000)}}`)), {}, "clipboard_pairing_v2"),
        400,
        "BAD_REQUEST",
      ],
      [
        "700,000 levels in a signed text",
        () => rpcRaw(anonymous, pairing(JSON.stringify(`{"id":${nested(700_000)}}`)), {}, "clipboard_pairing_v2"),
        400,
        "BAD_REQUEST",
      ],
    ];
    for (const [name, send, status, code] of cases) assert.deepEqual(await refusal(send()), [status, code], name);
    // A body may nest 64 levels, itself and p_data included.
    assert.deepEqual(await refusal(rpcRaw(a.token, pull(nested(62, '"0"')))), [400, "INVALID_REQUEST"]);
    assert.deepEqual(await refusal(rpcRaw(a.token, pull(nested(63, '"0"')))), [400, "JSON_TOO_DEEP"]);
    // Brackets inside texts are not nesting, whatever quotes and backslashes stand before them.
    const data = `${"[".repeat(100)}\\"${"{".repeat(100)}\\\\${"[".repeat(100)}"`;
    const id = uuid();
    await publish(a.token, data, {}, randomDigest(), id);
    assert.equal((await ok(a.token, "part", { id, part: 0 })).data, data);
    // The log keeps the signed texts it could not read as their digests.
    const { entries } = await control("GET", "/log");
    const signed = entries
      .filter((e: Json) => e.path.endsWith("/clipboard_pairing_v2"))
      .map((e: Json) => e.request.body.p_raw.sha256);
    assert.deepEqual(
      signed,
      [5000, 700_000].map((depth) => sha256(`{"id":${nested(depth)}}`)),
    );
  });
});

describe("bodies that are not UTF-8", () => {
  test("are refused and store nothing", async () => {
    const account = await signIn();
    const body = (bytes: number[]) =>
      Buffer.concat([
        Buffer.from(
          `{"p_action":"publish","p_data":{"id":"${uuid()}","device":"d","parts":1,"part":0,"digest":"${randomDigest()}","historyOnly":false,"data":"`,
        ),
        Buffer.from(bytes),
        Buffer.from(`"}}`),
      ]);
    const cases: [string, number[]][] = [
      ["bytes that begin no character", [0xff, 0xfe]],
      ["an overlong NUL", [0xc0, 0x80]],
      ["a surrogate written out", [0xed, 0xa0, 0x80]],
      ["a character cut short", [0xe4, 0xb8]],
    ];
    for (const [name, bytes] of cases)
      assert.deepEqual(await refusal(rpcRaw(account.token, body(bytes))), [400, "INVALID_UTF8"], name);
    const email = Buffer.concat([
      Buffer.from('{"email":"'),
      Buffer.from([0xff, 0xfe]),
      Buffer.from('@quillnest.test","type":"sign-in"}'),
    ]);
    assert.deepEqual(await refusal(signInBody(email)), [400, "INVALID_UTF8"]);
    assert.equal((await ok(account.token, "head", {})).cursor, "0");
    // The same text as UTF-8 is stored.
    assert.equal((await rpcRaw(account.token, body([...Buffer.from("中")]))).status, 200);
  });
});

describe("values the database cannot hold", () => {
  test("answer 400 with a code and store nothing", async () => {
    const account = await signIn();
    const huge = (data: Record<string, unknown>, member: string) =>
      JSON.stringify({
        p_action: "publish",
        p_data: {
          id: uuid(),
          device: "d",
          parts: 1,
          part: 0,
          digest: randomDigest(),
          historyOnly: false,
          data: "x",
          ...data,
        },
      }).replace('"@"', member);
    const cases: [
      string,
      () => Promise<{ status: number; json(): { code?: string; error?: string } }>,
      number,
      string,
    ][] = [
      ["a cursor of 1e1000000", () => rpcRaw(account.token, pull("1e1000000")), 400, "INVALID_VALUE"],
      ["a cursor of -1e1000000", () => rpcRaw(account.token, pull("-1e1000000")), 400, "INVALID_VALUE"],
      ["a fraction of 1e-1000000", () => rpcRaw(account.token, pull("1e-1000000")), 400, "INVALID_VALUE"],
      [
        "a part index of 1e1000000",
        () => rpcRaw(account.token, huge({ part: "@" }, "1e1000000")),
        400,
        "INVALID_VALUE",
      ],
      [
        "a signed request's time of 1e1000000",
        () => rpcRaw(anonymous, pairing(JSON.stringify('{"id":"x"}'), "1e1000000"), {}, "clipboard_pairing_v2"),
        400,
        "BAD_REQUEST",
      ],
    ];
    for (const [name, send, status, code] of cases) assert.deepEqual(await refusal(send()), [status, code], name);
    assert.equal((await ok(account.token, "head", {})).cursor, "0");
    assert.equal((await publish(account.token)).cursor, "1");
  });
});
