// The metadata feed of clipboard_metadata_v1: revisions, re-sent operations, the newest row
// per entity in pages, deletions reaching the capture feed, and the initializing device.
import assert from "node:assert/strict";
import { after, afterEach, describe, test } from "node:test";
import {
  call,
  closeClient,
  control,
  freezeClock,
  heartbeat,
  metadata,
  ok,
  part,
  publish,
  randomDigest,
  sealed,
  signIn,
  uuid,
  type Json,
} from "./client.js";

after(closeClient);
afterEach(async () => {
  await control("POST", "/clock", {});
  await control("POST", "/metadata", { initializedFromStart: false });
});

interface Put {
  entity?: string;
  operation?: string;
  base?: string;
  deleted?: boolean;
  favorite?: boolean;
  groupIds?: string[];
  envelope?: unknown;
  reason?: string;
}

function putBody(p: Put): Record<string, unknown> {
  return {
    base: p.base ?? "0",
    deleted: p.deleted ?? false,
    device: "device-a",
    entity: p.entity ?? randomDigest(),
    envelope: p.envelope ?? sealed(),
    favorite: p.favorite ?? false,
    groupIds: p.groupIds ?? [],
    operation: p.operation ?? uuid(),
    reason: p.reason ?? "",
  };
}

async function put(token: string, p: Put): Promise<Json> {
  return (await metadata(token, "put", putBody(p))).row;
}

async function pullAll(token: string, after = "0"): Promise<{ pages: Json[][]; sizes: number[] }> {
  const pages: Json[][] = [];
  const sizes: number[] = [];
  for (;;) {
    const res = await call(token, "clipboard_metadata_v1", { p_action: "pull", p_data: { after } });
    assert.equal(res.status, 200);
    sizes.push(res.body.length);
    const changes = res.json().changes;
    if (changes.length === 0) return { pages, sizes };
    pages.push(changes);
    after = changes[changes.length - 1].cursor;
  }
}

describe("put", () => {
  test("revisions follow the base; a re-sent operation gets its row; a stale base gets the current row", async () => {
    const { token } = await signIn();
    const entity = randomDigest();
    const first = uuid();
    const r1 = await put(token, { entity, operation: first, base: "0", favorite: true, groupIds: ["g"] });
    assert.equal(r1.revision, "1");
    assert.deepEqual(
      [r1.entity, r1.operation, r1.favorite, r1.groupIds, r1.deleted],
      [entity, first, true, ["g"], false],
    );
    assert.deepEqual(await put(token, { entity, operation: first, base: "0" }), r1);
    assert.deepEqual(await put(token, { entity, base: "0", favorite: false }), r1);
    const r2 = await put(token, { entity, base: "1", groupIds: ["g", "h"] });
    assert.equal(r2.revision, "2");
    assert.deepEqual(await put(token, { entity, operation: first, base: "7" }), r1);
    // A device that kept a revision the service never had starts above it.
    assert.equal((await put(token, { entity: randomDigest(), base: "5" })).revision, "6");
    assert.equal((await put(token, { entity: "groups", base: "0", groupIds: ["a", "b"] })).revision, "1");
    // The top of the range: the last revision there is, and a stale base there is only stale.
    const top = await put(token, { entity, base: "9223372036854775806" });
    assert.equal(top.revision, "2", "a stale base");
    assert.equal(
      (await put(token, { entity: randomDigest(), base: "9223372036854775806" })).revision,
      "9223372036854775807",
    );
  });

  test("devices putting on one entity at once: one revision each, the rest get the current row", async () => {
    const { token } = await signIn();
    const entity = randomDigest();
    const rows = await Promise.all(Array.from({ length: 12 }, () => put(token, { entity, base: "0" })));
    assert.deepEqual(new Set(rows.map((r) => r.revision)), new Set(["1"]));
    assert.equal(new Set(rows.map((r) => r.operation)).size, 1);
    const next = await Promise.all(Array.from({ length: 12 }, () => put(token, { entity, base: "1" })));
    assert.deepEqual(new Set(next.map((r) => r.revision)), new Set(["2"]));
    const changes = (await metadata(token, "pull", { after: "0" })).changes;
    assert.deepEqual(
      changes.map((r: Json) => [r.revision, r.operation]),
      [["2", next[0].operation]],
    );
  });

  test("malformed puts are refused", async () => {
    const { token } = await signIn();
    const cases: [string, Put | Record<string, unknown>][] = [
      ["upper-case entity", { entity: randomDigest().toUpperCase() }],
      ["short entity", { entity: "abc" }],
      ["upper-case operation", { operation: uuid().toUpperCase() }],
      ["negative base", { base: "-1" }],
      ["numeric base", { base: 0 as unknown as string }],
      ["envelope over 64 KiB", { envelope: sealed("bm9uY2U", 65536) }],
      ["257 group ids", { groupIds: Array.from({ length: 257 }, (_, i) => `g${i}`) }],
      ["a group id not a text", { groupIds: [1 as unknown as string] }],
      ["an unknown reason", { reason: "tired" }],
      ["a base whose next revision leaves the range", { base: "9223372036854775807" }],
    ];
    for (const [name, p] of cases) {
      const res = await call(token, "clipboard_metadata_v1", { p_action: "put", p_data: putBody(p as Put) });
      assert.equal(res.status, 400, `${name}: ${res.body.toString()}`);
    }
    for (const reason of ["", "explicit", "expired"])
      await put(token, { reason, groupIds: Array.from({ length: 256 }, (_, i) => `g${i}`) });
    assert.equal((await call(token, "clipboard_metadata_v1", { p_action: "forget", p_data: {} })).status, 400);
  });
});

describe("the feed", () => {
  test("250 entities arrive as pages of 100, 100 and 50, ascending", async () => {
    const { token } = await signIn();
    const entities = Array.from({ length: 250 }, () => randomDigest());
    for (let i = 0; i < entities.length; i += 25)
      await Promise.all(entities.slice(i, i + 25).map((entity) => put(token, { entity })));
    const { pages } = await pullAll(token);
    assert.deepEqual(
      pages.map((p) => p.length),
      [100, 100, 50],
    );
    const cursors = pages.flat().map((r) => BigInt(r.cursor));
    assert.ok(cursors.every((c, i) => i === 0 || c > cursors[i - 1]));
    assert.deepEqual(new Set(pages.flat().map((r) => r.entity)), new Set(entities));
  });

  test("an entity changed three times is listed once, with its newest row", async () => {
    const { token } = await signIn();
    const entity = randomDigest();
    const before = await put(token, { entity: randomDigest() });
    let row = await put(token, { entity, base: "0" });
    row = await put(token, { entity, base: row.revision });
    row = await put(token, { entity, base: row.revision, favorite: true });
    const changes = (await metadata(token, "pull", { after: "0" })).changes;
    assert.deepEqual(
      changes.map((r: Json) => [r.entity, r.revision]),
      [
        [before.entity, "1"],
        [entity, "3"],
      ],
    );
    assert.equal(changes[1].operation, row.operation);
    assert.equal(changes[1].favorite, true);
  });

  test("pages of large records stay within 1,800,000 bytes", async () => {
    const { token } = await signIn();
    const groupIds = Array.from({ length: 256 }, (_, i) => `${i}`.padStart(256, "g"));
    for (let i = 0; i < 30; i += 10) {
      await Promise.all(Array.from({ length: 10 }, () => put(token, { groupIds, envelope: sealed("bm9uY2U", 65000) })));
    }
    const { pages, sizes } = await pullAll(token);
    assert.equal(pages.flat().length, 30);
    assert.ok(pages.length > 1);
    for (const size of sizes) assert.ok(size <= 1800000, `a page of ${size} bytes`);
  });
});

describe("deletion", () => {
  test("a deleted item deletes its captures; undeleting revives none, a new upload is new", async () => {
    const { token } = await signIn();
    const digest = randomDigest();
    const id = uuid();
    const kept = await publish(token, "kept");
    await publish(token, "content", {}, digest, id);
    const item = await put(token, { entity: digest });
    assert.equal((await metadata(token, "pull", { after: "0" })).changes[0].event.id, id);
    assert.equal((await metadata(token, "pull", { after: "0" })).changes[0].event.inline, undefined);

    const gone = await put(token, { entity: digest, base: item.revision, deleted: true, reason: "explicit" });
    assert.equal(gone.deleted, true);
    assert.deepEqual(await ok(token, "part", { id, part: 0 }), { deleted: true });
    const pulled = await ok(token, "pull", { after: "0", originAfter: "0" });
    assert.equal(pulled.scanned, 2);
    assert.deepEqual(
      pulled.events.map((e: Json) => e.cursor),
      [kept.cursor],
    );
    assert.deepEqual(
      (await ok(token, "recent", { after: "0" })).events.map((e: Json) => e.cursor),
      [kept.cursor],
    );
    assert.deepEqual(await publish(token, "again", {}, digest), { deleted: true });
    assert.equal(
      (await metadata(token, "pull", { after: "0" })).changes.find((r: Json) => r.entity === digest).event,
      undefined,
    );

    await put(token, { entity: digest, base: gone.revision, deleted: false });
    assert.deepEqual(await ok(token, "part", { id, part: 0 }), { deleted: true });
    const fresh = await publish(token, "again", {}, digest);
    assert.equal(fresh.duplicate, false);
    assert.ok(fresh.cursor);
  });

  test("a deletion answers staged uploads of the content deleted at commit", async () => {
    const { token } = await signIn();
    const digest = randomDigest();
    const id = uuid();
    await ok(token, "stage", part(id, digest, 0, 2, "a"));
    await ok(token, "stage", part(id, digest, 1, 2, "b"));
    await put(token, { entity: digest, deleted: true });
    assert.deepEqual(await ok(token, "commit", { id, digest, historyOnly: false }), { deleted: true });
  });

  test("another account's deletion of the same digest touches nothing here", async () => {
    const [mine, theirs] = await Promise.all([signIn(), signIn()]);
    const digest = randomDigest();
    const id = uuid();
    await publish(mine.token, "x", {}, digest, id);
    await put(theirs.token, { entity: digest, deleted: true });
    assert.ok((await ok(mine.token, "part", { id, part: 0 })).data);
  });
});

describe("initialization", () => {
  const profile = (id: string) => ({ envelope: sealed(), id });

  test("the first bound device initializes; only its finish counts; a silent one hands over", async () => {
    const first = await signIn();
    const second = await signIn(first.email);
    const unbound = await signIn(first.email);
    const one = uuid();
    const two = uuid();
    const now = Date.now();
    await freezeClock(now);
    assert.deepEqual(await metadata(unbound.token, "pull", { after: "0" }), {
      changes: [],
      initialized: false,
      initializer: null,
    });
    await heartbeat(first.token, profile(one));
    await heartbeat(second.token, profile(two));
    assert.equal((await metadata(first.token, "pull", { after: "0" })).initializer, one);
    assert.equal((await metadata(second.token, "pull", { after: "0" })).initializer, one);
    assert.equal((await metadata(unbound.token, "pull", { after: "0" })).initializer, one);

    assert.deepEqual(await metadata(second.token, "finish", { device: two }), {});
    assert.deepEqual(await metadata(second.token, "finish", { device: one }), {});
    assert.equal((await metadata(first.token, "pull", { after: "0" })).initialized, false);

    // The initializer falls silent for 90 s: the next caller takes over.
    await freezeClock(now + 60000);
    await heartbeat(second.token, null);
    await freezeClock(now + 90001);
    await heartbeat(second.token, null);
    assert.equal((await metadata(second.token, "pull", { after: "0" })).initializer, two);
    assert.equal((await metadata(first.token, "pull", { after: "0" })).initializer, two);
    assert.deepEqual(await metadata(second.token, "finish", { device: two }), {});
    const done = await metadata(first.token, "pull", { after: "0" });
    assert.equal(done.initialized, true);
    assert.equal(done.initializer, two);
  });

  test("the control switch initializes every account at once", async () => {
    const account = await signIn();
    assert.equal((await metadata(account.token, "pull", { after: "0" })).initialized, false);
    await control("POST", "/metadata", { initializedFromStart: true });
    assert.equal((await metadata(account.token, "pull", { after: "0" })).initialized, true);
    assert.equal((await metadata((await signIn()).token, "pull", { after: "0" })).initialized, true);
  });
});

test("a bad cursor is refused", async () => {
  const { token } = await signIn();
  for (const after of ["-1", "1.5", "99999999999999999999", 3]) {
    assert.equal((await call(token, "clipboard_metadata_v1", { p_action: "pull", p_data: { after } })).status, 400);
  }
});
