// Hostile bodies: numbers no column can hold get a 400 and a code and store nothing.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { authGet, closeClient, ok, publish, randomDigest, rpcRaw, signIn, uuid } from "./client.js";

let anonymous: string;
before(async () => {
  anonymous = (await authGet("token/anonymous")).json().token;
});
after(closeClient);

const pull = (after: string) => `{"p_action":"pull","p_data":{"after":${after},"originAfter":"0"}}`;
const pairing = (raw: string, time = String(Date.now())) =>
  `{"p_key":null,"p_mac":"${"m".repeat(43)}","p_nonce":"${"n".repeat(43)}","p_path":"/grant/data","p_raw":${raw},"p_time":${time}}`;

// The reply's status and code ("error" for the pairing function's own refusals).
async function refusal(res: Promise<{ status: number; json(): { code?: string; error?: string } }>): Promise<[number, string | undefined]> {
  const r = await res;
  const body = r.json();
  return [r.status, body.code ?? body.error];
}

describe("values the database cannot hold", () => {
  test("answer 400 with a code and store nothing", async () => {
    const account = await signIn();
    const huge = (data: Record<string, unknown>, member: string) =>
      JSON.stringify({ p_action: "publish", p_data: { id: uuid(), device: "d", parts: 1, part: 0, digest: randomDigest(), historyOnly: false, data: "x", ...data } }).replace('"@"', member);
    const cases: [string, () => Promise<{ status: number; json(): { code?: string; error?: string } }>, number, string][] = [
      ["a cursor of 1e1000000", () => rpcRaw(account.token, pull("1e1000000")), 400, "INVALID_VALUE"],
      ["a cursor of -1e1000000", () => rpcRaw(account.token, pull("-1e1000000")), 400, "INVALID_VALUE"],
      ["a fraction of 1e-1000000", () => rpcRaw(account.token, pull("1e-1000000")), 400, "INVALID_VALUE"],
      ["a part index of 1e1000000", () => rpcRaw(account.token, huge({ part: "@" }, "1e1000000")), 400, "INVALID_VALUE"],
      ["a signed request's time of 1e1000000", () => rpcRaw(anonymous, pairing(JSON.stringify('{"id":"x"}'), "1e1000000"), {}, "clipboard_pairing_v2"), 400, "BAD_REQUEST"],
    ];
    for (const [name, send, status, code] of cases) assert.deepEqual(await refusal(send()), [status, code], name);
    assert.equal((await ok(account.token, "head", {})).cursor, "0");
    assert.equal((await publish(account.token)).cursor, "1");
  });
});
