// The capture feed of clipboard_sync_v3 through the real gateway and PostgreSQL: uploads,
// de-duplication, origins, cursors, paging, reply budgets, isolation and limits.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import pg from "pg";
import {
  call,
  closeClient,
  control,
  heartbeat,
  moveClock,
  ok,
  part,
  publish,
  randomDigest,
  rpc,
  rpcRaw,
  sealed,
  signIn,
  uuid,
  type Account,
  type Json,
} from "./client.js";

// Direct access to the database, only to stand in for the metadata feed's deletions.
const db = new pg.Pool({ host: process.env.QN_CLOUD_PGHOST, user: "qn_admin", database: "postgres", max: 2 });

async function deleteContent(owner: string, digest: string): Promise<void> {
  await db.query("insert into qn.deleted_contents (owner, digest) values ($1, $2) on conflict do nothing", [
    owner,
    digest,
  ]);
  await db.query("update qn.events set deleted = true where owner = $1 and digest = $2", [owner, digest]);
}

let a: Account;
let b: Account;
before(async () => {
  [a, b] = await Promise.all([signIn(), signIn()]);
});
afterEach(() => moveClock(0));
after(async () => {
  await db.end();
  closeClient();
});

const envelope = (nonce = "bm9uY2Vub25jZW4=") => ({ v: 1, nonce, ciphertext: "Y2lwaGVydGV4dA==" });

async function expectError(token: string, action: string, data: unknown, status: number, code?: string): Promise<Json> {
  const res = await rpc(token, action, data);
  assert.equal(
    res.status,
    status,
    `${action} ${JSON.stringify(data).slice(0, 120)} → ${res.body.toString().slice(0, 200)}`,
  );
  const body = res.json();
  if (code) assert.equal(body.code, code);
  return body;
}

describe("ids and the vault", () => {
  test("an event keeps its upload id byte for byte; other id forms are refused", async () => {
    const account = await signIn();
    const id = uuid();
    const answer = await publish(account.token, "x", {}, randomDigest(), id);
    assert.deepEqual(answer, { duplicate: false, deleted: false, cursor: "1" });
    assert.equal((await ok(account.token, "event", { id })).id, id);
    for (const bad of [id.toUpperCase(), id.replace(/-/g, ""), `{${id}}`, "", 42]) {
      await expectError(
        account.token,
        "publish",
        part(bad as string, randomDigest(), 0, 1, "x"),
        400,
        "INVALID_REQUEST",
      );
    }
  });

  test("the vault check is set once and answered to every device", async () => {
    const account = await signIn();
    assert.deepEqual(await ok(account.token, "vault", {}), { check: null });
    const first = envelope("Zmlyc3Q=");
    assert.deepEqual(await ok(account.token, "vault", { check: first }), { check: first });
    assert.deepEqual(await ok(account.token, "vault", { check: envelope("c2Vjb25k") }), { check: first });
    assert.deepEqual(await ok(account.token, "vault", {}), { check: first });
  });

  test("a vault check of another shape is refused", async () => {
    const cases: [string, unknown][] = [
      ["version 2", { ...envelope(), v: 2 }],
      ["an extra member", { ...envelope(), extra: 1 }],
      ["no nonce", { v: 1, ciphertext: "x" }],
      ["a text", JSON.stringify(envelope())],
      ["over 4 KiB", { v: 1, nonce: "n", ciphertext: "c".repeat(4096) }],
    ];
    const account = await signIn();
    for (const [name, check] of cases) {
      await expectError(account.token, "vault", { check }, 400, "INVALID_REQUEST").catch((e) =>
        assert.fail(`${name}: ${e}`),
      );
    }
    assert.deepEqual(await ok(account.token, "vault", {}), { check: null });
  });
});

describe("publish, commit and de-duplication", () => {
  test("the same id again gets its first answer", async () => {
    const digest = randomDigest();
    const id = uuid();
    const first = await publish(a.token, "one", {}, digest, id);
    assert.equal(first.duplicate, false);
    assert.deepEqual(await publish(a.token, "one", {}, digest, id), first);
    const dup = await publish(a.token, "one", {}, digest);
    assert.deepEqual(dup, { duplicate: true, deleted: false, event: id });
    assert.deepEqual(await publish(a.token, "one", {}, digest, id), first);
  });

  test("a normal upload duplicates a recent normal event only", async () => {
    const digest = randomDigest();
    const first = uuid();
    await publish(a.token, "x", {}, digest, first);
    assert.deepEqual(await publish(a.token, "x", {}, digest), { duplicate: true, deleted: false, event: first });
    await moveClock(300001);
    const later = await publish(a.token, "x", {}, digest);
    assert.equal(later.duplicate, false);
    assert.match(later.cursor, /^[0-9]+$/);
  });

  test("content uploaded again after another is a new event", async () => {
    const x = randomDigest();
    const first = await publish(a.token, "x", {}, x);
    await publish(a.token, "y", {}, randomDigest());
    const again = await publish(a.token, "x", {}, x);
    assert.equal(again.duplicate, false);
    assert.ok(BigInt(again.cursor) > BigInt(first.cursor));
    // Now the newest, it is repeated by the next upload of the same content.
    assert.equal((await publish(a.token, "x", {}, x)).duplicate, true);
  });

  test("a history-only upload duplicates an event of any age", async () => {
    const digest = randomDigest();
    const first = uuid();
    await publish(a.token, "x", {}, digest, first);
    await moveClock(3600000);
    assert.deepEqual(await publish(a.token, "x", { historyOnly: true }, digest), {
      duplicate: true,
      deleted: false,
      event: first,
    });
  });

  test("a normal upload after a history-only event of the same content is new", async () => {
    const digest = randomDigest();
    assert.equal((await publish(a.token, "x", { historyOnly: true }, digest)).duplicate, false);
    assert.equal((await publish(a.token, "x", {}, digest)).duplicate, false);
  });

  test("content deleted by the account is answered deleted, and no event duplicates it", async () => {
    const account = await signIn();
    const digest = randomDigest();
    const id = uuid();
    await publish(account.token, "x", {}, digest, id);
    await deleteContent(account.id, digest);
    assert.deepEqual(await publish(account.token, "x", {}, digest), { deleted: true });
    assert.deepEqual(await ok(account.token, "stage", part(uuid(), digest, 0, 2, "x")), { deleted: true });
    assert.deepEqual(await ok(account.token, "part", { id, part: 0 }), { deleted: true });
    assert.equal((await ok(account.token, "event", { id })).id, id);
  });

  test("the quota counts stored bytes", async () => {
    const account = await signIn();
    await control("POST", "/quota", { owner: account.id, bytes: 10 });
    await publish(account.token, "0123456789");
    const body = await expectError(account.token, "publish", part(uuid(), randomDigest(), 0, 1, "x"), 403);
    assert.deepEqual(body, { code: "QUOTA_REACHED", message: "Cloud quota reached" });
    await control("POST", "/quota", { owner: account.id, bytes: null });
    await publish(account.token, "x");
  });

  test("metadata rows, origins and device profiles count too; a row that goes frees its bytes", async () => {
    const writes: [string, (token: string) => ReturnType<typeof call>][] = [
      [
        "a metadata row",
        (token) =>
          call(token, "clipboard_metadata_v1", {
            p_action: "put",
            p_data: {
              entity: randomDigest(),
              operation: uuid(),
              base: "0",
              envelope: sealed(undefined, 1000),
              favorite: true,
              deleted: false,
              groupIds: ["g"],
              reason: "",
              device: "device-a",
            },
          }),
      ],
      [
        "an origin",
        (token) =>
          call(token, "clipboard_sync_v3", {
            p_action: "publish",
            p_data: part(uuid(), randomDigest(), 0, 1, "x", {
              origin: sealed(undefined, 1000),
              originAt: 1,
              originDevice: "device-a",
            }),
          }),
      ],
      [
        "a device profile",
        (token) =>
          call(token, "clipboard_devices_v2", { p_profile: { id: uuid(), envelope: sealed(undefined, 1000) } }),
      ],
    ];
    for (const [name, write] of writes) {
      const account = await signIn();
      // About 4 KiB of profile before the quota, then room for one more write of about 1 KiB.
      const big = uuid();
      await heartbeat(account.token, { id: big, envelope: sealed(undefined, 4000) });
      await control("POST", "/quota", { owner: account.id, bytes: 6000 });
      assert.equal((await write(account.token)).status, 200, `${name}: the first fits`);
      const refused = await write(account.token);
      assert.equal(refused.status, 403, `${name}: the second is over the quota`);
      assert.equal(refused.json().code, "QUOTA_REACHED", name);
      await heartbeat(account.token, { id: big, disconnect: true });
      assert.equal((await write(account.token)).status, 200, `${name}: fits once the big profile is gone`);
      // What the writes charged and gave back is what the rows hold.
      const { rows } = await db.query(
        "select stored_bytes::text as charged, qn.account_bytes(owner)::text as held from qn.feeds where owner = $1",
        [account.id],
      );
      assert.equal(rows[0].charged, rows[0].held, name);
    }
  });
});

describe("uploads in parts", () => {
  const texts = ["A".repeat(524288), "B".repeat(524288), "C".repeat(1000)];

  test("three staged parts commit into one event whose parts read back unchanged", async () => {
    const id = uuid();
    const digest = randomDigest();
    for (let i = 0; i < 3; i++) {
      assert.deepEqual(await ok(a.token, "stage", part(id, digest, i, 3, texts[i])), {
        duplicate: false,
        deleted: false,
      });
    }
    const commit = await ok(a.token, "commit", { id, digest, historyOnly: false });
    assert.equal(commit.duplicate, false);
    assert.deepEqual(await ok(a.token, "commit", { id, digest, historyOnly: false }), commit);
    assert.deepEqual(await ok(a.token, "stage", part(id, digest, 1, 3, texts[1])), {
      duplicate: true,
      deleted: false,
      event: id,
    });
    const event = await ok(a.token, "event", { id });
    assert.equal(event.cursor, commit.cursor);
    assert.equal(event.parts, 3);
    assert.equal(event.wireBytes, 524288 * 2 + 1000);
    assert.equal(event.device, "device-a");
    assert.equal(event.inline, undefined);
    for (let i = 0; i < 3; i++) assert.equal((await ok(a.token, "part", { id, part: i })).data, texts[i]);
    await expectError(a.token, "part", { id, part: 3 }, 400);
    await expectError(a.token, "part", { id, part: -1 }, 400);
  });

  test("a large part reads back the same however its body is written", async () => {
    const big = (fill: string) => fill.repeat(Math.ceil(300000 / fill.length));
    const stored: [string, string, (body: string) => string][] = [
      ["canonical", big("a"), (b) => b],
      ["quotes, backslashes and line breaks", big('q"\\\n'), (b) => b],
      ["surrogate pairs", big("\u{1F600}x"), (b) => b],
      ["spaced out", big("s"), (b) => b.replace(/,"/g, ', "')],
      ["letters escaped", big("e"), (b) => b.replace(/e{100}/g, "\\u0065".repeat(100))],
    ];
    for (const [name, data, write] of stored) {
      const id = uuid();
      const res = await rpcRaw(
        a.token,
        write(JSON.stringify({ p_action: "publish", p_data: part(id, randomDigest(), 0, 1, data) })),
      );
      assert.equal(res.status, 200, `${name}: ${res.body.toString().slice(0, 200)}`);
      assert.equal((await ok(a.token, "part", { id, part: 0 })).data, data, name);
    }
    for (const [name, data] of [
      ["a NUL", big("n") + "\u0000"],
      ["a lone surrogate", big("l") + "\ud800"],
    ]) {
      const res = await rpc(a.token, "publish", part(uuid(), randomDigest(), 0, 1, data));
      assert.equal(res.status, 400, name);
      assert.equal(res.json().code, "INVALID_JSON", name);
    }
  });

  test("a commit with a part missing is refused until the part is staged", async () => {
    const id = uuid();
    const digest = randomDigest();
    await ok(a.token, "stage", part(id, digest, 0, 3, "p0"));
    await ok(a.token, "stage", part(id, digest, 2, 3, "p2"));
    await expectError(a.token, "commit", { id, digest, historyOnly: false }, 409, "UPLOAD_INCOMPLETE");
    await expectError(a.token, "part", { id, part: 0 }, 404, "NOT_FOUND");
    await ok(a.token, "stage", part(id, digest, 1, 3, "p1"));
    const commit = await ok(a.token, "commit", { id, digest, historyOnly: false });
    assert.match(commit.cursor, /^[0-9]+$/);
    assert.equal((await ok(a.token, "part", { id, part: 1 })).data, "p1");
  });

  test("a changed part count, digest or flag starts the set over", async () => {
    const cases: [string, Record<string, unknown>][] = [
      ["parts", { parts: 2 }],
      ["digest", { digest: randomDigest() }],
      ["historyOnly", { historyOnly: true }],
    ];
    for (const [name, change] of cases) {
      const id = uuid();
      const digest = randomDigest();
      await ok(a.token, "stage", part(id, digest, 0, 3, "p0"));
      await ok(a.token, "stage", part(id, digest, 1, 3, "p1"));
      const changed = { ...part(id, digest, 2, 3, "p2"), ...change, part: 1 };
      await ok(a.token, "stage", changed);
      const commit = { id, digest: changed.digest, historyOnly: changed.historyOnly };
      await expectError(a.token, "commit", commit, 409, "UPLOAD_INCOMPLETE").catch((e) => assert.fail(`${name}: ${e}`));
    }
  });

  test("a set left unfinished for a day is forgotten with its bytes", async () => {
    const account = await signIn();
    const id = uuid();
    const digest = randomDigest();
    await ok(account.token, "stage", part(id, digest, 0, 2, "x".repeat(1000)));
    await control("POST", "/quota", { owner: account.id, bytes: 1500 });
    await expectError(
      account.token,
      "stage",
      part(uuid(), randomDigest(), 0, 2, "y".repeat(1000)),
      403,
      "QUOTA_REACHED",
    );
    await moveClock(86400001);
    await ok(account.token, "stage", part(uuid(), randomDigest(), 0, 2, "y".repeat(1000)));
    await ok(account.token, "stage", part(id, digest, 1, 2, "z"));
    await expectError(account.token, "commit", { id, digest, historyOnly: false }, 409, "UPLOAD_INCOMPLETE");
  });

  test("every staged part is tested for a duplicate", async () => {
    const digest = randomDigest();
    const first = uuid();
    await publish(a.token, "x", {}, digest, first);
    assert.deepEqual(await ok(a.token, "stage", part(uuid(), digest, 0, 2, "x")), {
      duplicate: true,
      deleted: false,
      event: first,
    });
    const id = uuid();
    const other = randomDigest();
    await ok(a.token, "stage", part(id, other, 0, 2, "x"));
    const meanwhile = uuid();
    await publish(a.token, "y", {}, other, meanwhile);
    assert.deepEqual(await ok(a.token, "stage", part(id, other, 1, 2, "x")), {
      duplicate: true,
      deleted: false,
      event: meanwhile,
    });
  });

  test("a commit that became a duplicate while staging answers the earlier event", async () => {
    const id = uuid();
    const digest = randomDigest();
    await ok(a.token, "stage", part(id, digest, 0, 2, "x"));
    await ok(a.token, "stage", part(id, digest, 1, 2, "y"));
    const meanwhile = uuid();
    await publish(a.token, "xy", {}, digest, meanwhile);
    assert.deepEqual(await ok(a.token, "commit", { id, digest, historyOnly: false }), {
      duplicate: true,
      deleted: false,
      event: meanwhile,
    });
  });
});

describe("origins", () => {
  const origin = (at: number, device: string, nonce = "bg==") => ({
    origin: envelope(nonce),
    originAt: at,
    originDevice: device,
  });

  test("the earliest capture wins, then the smaller device, and each change takes a new origin cursor", async () => {
    const account = await signIn();
    const digest = randomDigest();
    const pull = async (after: string) => ok(account.token, "pull", { after: "0", originAfter: after });
    await publish(account.token, "x", origin(500, "dev-m", "MQ=="), digest);
    let reply = await pull("0");
    assert.deepEqual(reply.origins, [{ digest, envelope: envelope("MQ=="), capturedAt: 500, device: "dev-m" }]);
    assert.equal(reply.originThrough, "1");

    const steps: [string, number, string, string | null][] = [
      ["later", 600, "dev-a", null],
      ["same time, larger device", 500, "dev-z", null],
      ["same time and device", 500, "dev-m", null],
      ["same time, smaller device", 500, "dev-b", "2"],
      ["earlier", 400, "dev-z", "3"],
    ];
    for (const [name, at, device, cursor] of steps) {
      // Duplicates of the content carry their capture too.
      await publish(account.token, "x", origin(at, device, Buffer.from(name).toString("base64")), digest);
      reply = await pull("0");
      const expected = cursor ?? reply.originThrough;
      assert.equal(reply.originThrough, expected, name);
      if (cursor) assert.equal(reply.origins[0].device, device, name);
    }
    assert.deepEqual((await pull("3")).origins, []);
    assert.equal((await pull("3")).originThrough, "3");
  });

  test("an origin page stays within 256 KiB and continues where it stopped", async () => {
    const account = await signIn();
    const big = "A".repeat(15000);
    for (let i = 0; i < 20; i++) {
      await publish(account.token, "x", {
        origin: { v: 1, nonce: "bg==", ciphertext: big },
        originAt: i + 1,
        originDevice: "d",
      });
    }
    const first = await ok(account.token, "pull", { after: "0", originAfter: "0" });
    assert.ok(first.origins.length > 0 && first.origins.length < 20);
    assert.ok(JSON.stringify(first.origins).length <= 262144);
    assert.equal(first.originThrough, String(first.origins.length));
    const second = await ok(account.token, "pull", { after: "0", originAfter: first.originThrough });
    assert.equal(first.origins.length + second.origins.length, 20);
    assert.equal(second.originThrough, "20");
  });

  test("incomplete origin members are refused", async () => {
    for (const extra of [
      { origin: envelope() },
      { ...origin(1, "d"), originAt: "1" },
      { ...origin(1, "d"), originDevice: "" },
    ]) {
      await expectError(a.token, "publish", part(uuid(), randomDigest(), 0, 1, "x", extra), 400);
    }
  });
});

describe("cursors, pull and recent", () => {
  test("head counts every event; the live cursor skips history-only and deleted ones", async () => {
    const account = await signIn();
    assert.deepEqual(await ok(account.token, "head", {}), { cursor: "0", liveCursor: "0" });
    await publish(account.token, "x");
    const gone = randomDigest();
    await publish(account.token, "x", {}, gone);
    await publish(account.token, "x", { historyOnly: true });
    await deleteContent(account.id, gone);
    assert.deepEqual(await ok(account.token, "head", {}), { cursor: "3", liveCursor: "1" });
  });

  test("45 events pull in pages of 20, 20 and 5; deleted rows are scanned, not listed", async () => {
    const account = await signIn();
    const digests: string[] = [];
    for (let i = 0; i < 45; i++) {
      digests.push(randomDigest());
      await publish(account.token, `e${i}`, {}, digests[i]);
    }
    await deleteContent(account.id, digests[4]);
    const pages: [string, number, number, string][] = [
      ["0", 20, 19, "20"],
      ["20", 20, 20, "40"],
      ["40", 5, 5, "45"],
      ["45", 0, 0, "45"],
    ];
    for (const [after, scanned, listed, through] of pages) {
      const reply = await ok(account.token, "pull", { after, originAfter: "0" });
      assert.equal(reply.scanned, scanned, `after ${after}`);
      assert.equal(reply.events.length, listed, `after ${after}`);
      assert.equal(reply.through, through, `after ${after}`);
      const cursors = reply.events.map((e: Json) => Number(e.cursor));
      assert.deepEqual(
        cursors,
        [...cursors].sort((x, y) => x - y),
      );
      assert.ok(cursors.every((c: number) => c > Number(after)));
    }
  });

  test("25 recent events come as 20 newest, then the 5 before them; older than 5 minutes none", async () => {
    const account = await signIn();
    for (let i = 0; i < 25; i++) await publish(account.token, `e${i}`);
    const first = await ok(account.token, "recent", { after: "0" });
    assert.equal(first.events.length, 20);
    assert.equal(first.head, "25");
    assert.equal(first.before, "6");
    assert.ok(Number.isInteger(first.serverNow));
    assert.deepEqual(
      first.events.map((e: Json) => Number(e.cursor)).sort((x: number, y: number) => x - y),
      range(6, 25),
    );
    const rest = await ok(account.token, "recent", { after: "0", before: first.before });
    assert.deepEqual(
      rest.events.map((e: Json) => Number(e.cursor)).sort((x: number, y: number) => x - y),
      range(1, 5),
    );
    assert.equal(rest.before, undefined);
    const tail = await ok(account.token, "recent", { after: "23" });
    assert.equal(tail.events.length, 2);

    await moveClock(300001);
    const late = await ok(account.token, "recent", { after: "0" });
    assert.deepEqual(late.events, []);
    assert.equal(late.head, "25");
    assert.ok(late.serverNow - first.serverNow >= 300001);
  });

  test("replies of twenty 512 KiB events stay under 1 MiB", async () => {
    const account = await signIn();
    const data = "Q".repeat(524288);
    let last = "";
    for (let i = 0; i < 20; i++) last = (await publish(account.token, data)).cursor;
    const replies = [
      ["recent", { after: "0" }],
      ["pull", { after: "0", originAfter: "0" }],
      ["event", { id: (await ok(account.token, "recent", { after: String(Number(last) - 1) })).events[0].id }],
    ] as const;
    for (const [action, body] of replies) {
      const res = await rpc(account.token, action, body);
      assert.equal(res.status, 200);
      assert.ok(res.body.length < 1048576, `${action}: ${res.body.length} bytes`);
    }
    const recent = await ok(account.token, "recent", { after: "0" });
    assert.equal(recent.events.length, 20);
    assert.equal(recent.events.filter((e: Json) => e.inline === data).length, 1);
    const event = await ok(account.token, "event", { id: recent.events[0].id });
    assert.equal(event.inline, data);
  });

  test("a pull with its inline budget spent and a full page of origins stays under 1 MiB", async () => {
    const account = await signIn();
    const small = Math.floor((655360 - 524288) / 19);
    for (let i = 0; i < 20; i++) {
      const origin = { origin: { v: 1, nonce: "bg==", ciphertext: "O".repeat(16000) }, originAt: i, originDevice: "d" };
      await publish(account.token, "Q".repeat(i === 0 ? 524288 : small), origin);
    }
    const res = await rpc(account.token, "pull", { after: "0", originAfter: "0" });
    const reply = res.json();
    assert.equal(reply.events.filter((e: Json) => e.inline !== undefined).length, 20);
    assert.ok(reply.origins.length >= 15);
    assert.ok(res.body.length < 1048576, `${res.body.length} bytes`);
  });
});

describe("writes at the same time", () => {
  test("uploads of one account take consecutive cursors, and one content becomes one event", async () => {
    const account = await signIn();
    const answers = await Promise.all(Array.from({ length: 40 }, (_, i) => publish(account.token, `e${i}`)));
    assert.deepEqual(
      answers.map((x) => Number(x.cursor)).sort((x, y) => x - y),
      range(1, 40),
    );
    const pulled = [
      ...(await ok(account.token, "pull", { after: "0", originAfter: "0" })).events,
      ...(await ok(account.token, "pull", { after: "20", originAfter: "0" })).events,
    ];
    assert.deepEqual(
      pulled.map((e: Json) => Number(e.cursor)),
      range(1, 40),
    );

    const digest = randomDigest();
    const same = await Promise.all(Array.from({ length: 12 }, () => publish(account.token, "same", {}, digest)));
    const fresh = same.filter((x) => x.duplicate === false);
    assert.equal(fresh.length, 1);
    const event = (await ok(account.token, "recent", { after: "40" })).events[0].id;
    assert.ok(same.every((x) => x.duplicate === false || (x.duplicate === true && x.event === event)));
    assert.deepEqual(await ok(account.token, "head", {}), { cursor: "41", liveCursor: "41" });
  });
});

function range(from: number, to: number): number[] {
  return Array.from({ length: to - from + 1 }, (_, i) => from + i);
}

describe("isolation", () => {
  test("one account sees nothing of another's events, parts or vault", async () => {
    const [owner, other] = await Promise.all([signIn(), signIn()]);
    const id = uuid();
    await publish(owner.token, "secret", { origin: envelope(), originAt: 1, originDevice: "d" }, randomDigest(), id);
    await ok(owner.token, "vault", { check: envelope() });
    assert.deepEqual(await ok(other.token, "head", {}), { cursor: "0", liveCursor: "0" });
    const pulled = await ok(other.token, "pull", { after: "0", originAfter: "0" });
    assert.deepEqual([pulled.events, pulled.origins, pulled.scanned], [[], [], 0]);
    assert.deepEqual((await ok(other.token, "recent", { after: "0" })).events, []);
    await expectError(other.token, "event", { id }, 404, "NOT_FOUND");
    await expectError(other.token, "part", { id, part: 0 }, 404, "NOT_FOUND");
    assert.deepEqual(await ok(other.token, "vault", {}), { check: null });
    // The same upload id under another account is another upload.
    assert.equal((await publish(other.token, "mine", {}, randomDigest(), id)).cursor, "1");
    assert.equal((await ok(owner.token, "part", { id, part: 0 })).data, "secret");
  });
});

describe("limits", () => {
  test("malformed requests are refused with 400", async () => {
    const id = uuid();
    const d = randomDigest();
    const cases: [string, string, unknown][] = [
      ["unknown action", "drop", {}],
      ["p_data not an object", "head", []],
      ["cursor as number", "pull", { after: 0, originAfter: "0" }],
      ["negative cursor", "pull", { after: "-1", originAfter: "0" }],
      ["cursor over 2^63-1", "recent", { after: "9223372036854775808" }],
      ["cursor of 20 digits", "recent", { after: "00000000000000000001" }],
      ["cursor with a sign", "recent", { after: "+1" }],
      ["missing originAfter", "pull", { after: "0" }],
      ["bad before", "recent", { after: "0", before: "x" }],
      ["upper-case digest", "publish", part(id, d.toUpperCase(), 0, 1, "x")],
      ["short digest", "publish", part(id, d.slice(1), 0, 1, "x")],
      ["parts 0", "stage", part(id, d, 0, 0, "x")],
      ["parts 129", "stage", part(id, d, 0, 129, "x")],
      ["part = parts", "stage", part(id, d, 3, 3, "x")],
      ["fractional part", "stage", part(id, d, 0.5, 3, "x")],
      ["publish of 2 parts", "publish", part(id, d, 0, 2, "x")],
      ["data over 524,288 characters", "stage", part(id, d, 0, 2, "x".repeat(524289))],
      ["data not a text", "publish", { ...part(id, d, 0, 1, "x"), data: 5 }],
      ["historyOnly not a bool", "publish", { ...part(id, d, 0, 1, "x"), historyOnly: "false" }],
      ["no device", "publish", { ...part(id, d, 0, 1, "x"), device: undefined }],
      ["part index as text", "part", { id, part: "0" }],
    ];
    for (const [name, action, data] of cases) {
      const res = await rpc(a.token, action, data);
      assert.equal(res.status, 400, `${name}: ${res.status} ${res.body.toString().slice(0, 200)}`);
      assert.equal(typeof res.json().code, "string", name);
    }
    // The largest part and cursor that are allowed.
    await ok(a.token, "stage", part(uuid(), randomDigest(), 127, 128, "x".repeat(524288)));
    await ok(a.token, "recent", { after: "9223372036854775807" });
    const raw = await rpcRaw(a.token, JSON.stringify({ p_action: 5, p_data: {} }));
    assert.equal(raw.status, 400);
  });
});

describe("b's untouched account", () => {
  test("stays empty after everything a did", async () => {
    assert.deepEqual(await ok(b.token, "head", {}), { cursor: "0", liveCursor: "0" });
  });
});
