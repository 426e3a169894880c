// The pairing service of clipboard_pairing_v2 against simulated desktops and phones: signed
// requests and their refusals, every kind of decision end to end, the order of the steps, and
// the temporary grant a finished pairing leaves.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { after, afterEach, describe, test } from "node:test";
import pg from "pg";
import {
  authGet,
  closeClient,
  control,
  heartbeat,
  ok,
  publish,
  randomDigest,
  sealed,
  signIn,
  uuid,
  type Json,
} from "./client.js";
import {
  b64url,
  canonical,
  constants,
  DesktopSim,
  hexSha256,
  mac,
  opensVault,
  PhoneSim,
  requestKey,
  vaultCheck,
  type Identity,
  type PairingSide,
  type Signed,
} from "./sim/pairing.js";

const db = new pg.Pool({ host: process.env.QN_CLOUD_PGHOST, user: "qn_admin", database: "postgres", max: 2 });
after(async () => {
  await db.end();
  closeClient();
});
afterEach(() => control("POST", "/clock", {}));

const c = constants();

async function anonymous(): Promise<Identity> {
  return { token: (await authGet("token/anonymous")).json().token, ownerId: null, recoveryKey: null };
}

// An account whose vault check was made with its recovery key, as a device that holds it.
async function ready(): Promise<Identity & { email: string }> {
  const account = await signIn();
  const recoveryKey = Buffer.from(Array.from({ length: 32 }, () => Math.floor(Math.random() * 256)));
  await ok(account.token, "vault", { check: vaultCheck(c, account.id, recoveryKey) });
  return { token: account.token, ownerId: account.id, recoveryKey, email: account.email };
}

const withoutKey = (i: Identity): Identity => ({ ...i, recoveryKey: null });

async function scanned(
  desktop: Identity,
  phone: Identity,
  desktopDevice = uuid(),
  phoneDevice = uuid(),
): Promise<{ d: DesktopSim; p: PhoneSim }> {
  const d = new DesktopSim(desktop, desktopDevice);
  const created = await d.create();
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const p = new PhoneSim(phone, phoneDevice);
  p.scan(d.qr());
  const joined = await p.join();
  assert.equal(joined.status, 200, JSON.stringify(joined.body));
  await d.step("/pair/state");
  return { d, p };
}

// Hello, both confirmations and the key from the source: all but the target's finish.
async function keyed(d: DesktopSim, p: PhoneSim): Promise<{ source: PairingSide; target: PairingSide; key: Buffer }> {
  await p.step("/pair/hello", { hello: p.helloProof() });
  await d.step("/pair/state");
  assert.equal(d.state.hello, d.helloProof(), "the phone's hello proves the QR secret");
  await d.step("/pair/confirm");
  await p.step("/pair/confirm");
  const [source, target] = d.state.decision.source === "desktop" ? [d, p] : [p, d];
  await source.step("/pair/state");
  await source.step("/pair/key", { envelope: source.keyEnvelope() });
  await target.step("/pair/state");
  return { source, target, key: target.receive() };
}

async function complete(
  d: DesktopSim,
  p: PhoneSim,
): Promise<{ source: PairingSide; target: PairingSide; key: Buffer }> {
  const done = await keyed(d, p);
  await done.target.step("/pair/finish");
  await done.source.step("/pair/state");
  return done;
}

describe("signed requests", () => {
  test("the request key and MAC of the shared vector", async () => {
    const scalar = Buffer.from("HjK3bisuYieeOcjLsmcPeC-MpgFEngbNFk1RUm3GRR8", "base64url");
    const key = requestKey("TEST-RPCKEY-LABEL-26-CHARS", scalar);
    assert.equal(b64url(key), "tQNbxU0S7X_-FYKVayqDMadHhJX_XGJ9AU1sOdX-PSk");
    const nonce = b64url(Buffer.from(Array.from({ length: 32 }, (_, i) => i)));
    const args = [
      "TEST-REQUEST-LABEL-26CHARS",
      "test-project-00000000000000:br-test-000000:v1",
      "/pair/state",
      1700000000000,
      nonce,
      '{"id":"AAAA","side":"desktop"}',
    ] as const;
    const expected = "4xj4yDMFrI-_bMHsieTV6YH3ZvZVOgFNl1d1B-Cos44";
    assert.equal(mac(key, canonical(...args)), expected);
    const service = await db.query(
      "select qn.b64url(qn.pair_mac(qn.b64_decode($1), qn.pair_canonical($2, $3, $4, $5, $6, $7))) as mac",
      [b64url(key), ...args],
    );
    assert.equal(service.rows[0].mac, expected);
  });

  test("a signing secret whose scalar begins with a zero byte keeps all 32 bytes", () => {
    const side = new DesktopSim(withoutKey({ token: "", ownerId: null, recoveryKey: null }), uuid());
    const scalar = Buffer.from(`00${"11".repeat(31)}`, "hex");
    side.signing.setPrivateKey(scalar);
    assert.deepEqual(side.signingSecret, scalar);
    assert.deepEqual(side.key, requestKey(c.rpcKeyLabel, scalar));
  });

  test("each flaw of a signed request has its code", async () => {
    const desktop = await ready();
    const d = new DesktopSim(desktop, uuid());
    assert.equal((await d.create()).status, 200);
    const body = { id: d.id, side: "desktop" };
    const other = await ready();
    const p = new PhoneSim(await anonymous(), uuid());
    p.scan(d.qr());
    await p.join();
    const cases: [string, () => Promise<{ status: number; body: Json }>, string][] = [
      ["tampered raw", () => d.send("/pair/state", body, { tamperRaw: true }), "BAD_SIGNATURE"],
      ["p_key on state", () => d.send("/pair/state", body, { sendKey: b64url(d.key) }), "BAD_REQUEST"],
      ["no p_key on join", () => p.send("/pair/join", p.joinBody(), { sendKey: null }), "BAD_REQUEST"],
      ["an unknown path", () => d.send("/pair/other", body), "BAD_REQUEST"],
      ["raw that is not JSON", () => d.send("/pair/state", "not json"), "BAD_REQUEST"],
      ["a raw body over 32,768 bytes", () => d.send("/pair/state", { ...body, pad: "x".repeat(32768) }), "BAD_REQUEST"],
      ["another account's token", () => d.send("/pair/state", body, { bearer: other.token }), "ACCOUNT_CHANGED"],
      [
        "an anonymous token for an account's side",
        async () => d.send("/pair/state", body, { bearer: (await anonymous()).token }),
        "ACCOUNT_CHANGED",
      ],
      [
        "the desktop's side signed by the phone's key",
        () => d.send("/pair/state", body, { signWith: p.key }),
        "BAD_SIGNATURE",
      ],
      [
        "the phone's side signed by the desktop's key",
        () => p.send("/pair/state", { id: d.id, side: "phone" }, { signWith: d.key }),
        "BAD_SIGNATURE",
      ],
      [
        "an unknown session",
        () => d.send("/pair/state", { id: b64url(Buffer.alloc(32, 7)), side: "desktop" }),
        "PAIR_UNAVAILABLE",
      ],
      ["a time that is not an integer", () => d.send("/pair/state", body, { timeOffsetMs: 0.5 }), "BAD_REQUEST"],
      ["a short nonce", () => d.send("/pair/state", body, { nonce: "A".repeat(42) }), "BAD_REQUEST"],
      [
        "a nonce of 43 characters that are not 32 bytes",
        () => d.send("/pair/state", body, { nonce: `${"A".repeat(42)}B` }),
        "BAD_REQUEST",
      ],
    ];
    for (const [name, send, code] of cases) {
      const res = await send();
      assert.deepEqual(res.body, { error: code }, name);
      assert.ok(res.status >= 400 && res.status < 500, `${name}: ${res.status}`);
    }
    // The window, exactly: on a frozen service clock 300,000 ms off passes, 300,001 does not.
    const now = Date.now();
    await control("POST", "/clock", { frozenAt: now });
    d.now = () => now;
    for (const offset of [-300001, 300001]) {
      assert.deepEqual(
        (await d.send("/pair/state", body, { timeOffsetMs: offset })).body,
        { error: "REQUEST_STALE" },
        `${offset}`,
      );
    }
    for (const offset of [-300000, 300000])
      assert.equal((await d.send("/pair/state", body, { timeOffsetMs: offset })).status, 200);
    d.now = () => Date.now();
    await control("POST", "/clock", {});
    // A reused nonce: the first request counts, the second is refused.
    const first = await d.send("/pair/state", body);
    assert.equal(first.status, 200);
    assert.deepEqual((await d.send("/pair/state", body, { nonce: first.nonce })).body, { error: "REPLAYED_NONCE" });
    // Within the window the service's clock decides, shifted along with the devices.
    await control("POST", "/clock", { offsetMs: 3600000 });
    assert.deepEqual((await new DesktopSim(desktop, uuid()).create()).body, { error: "REQUEST_STALE" });
    const moved = new DesktopSim(desktop, uuid());
    moved.now = () => Date.now() + 3600000;
    assert.equal((await moved.create()).status, 200);
    assert.equal((await moved.step("/pair/state")).id, moved.id);
  });

  test("a signed request refused once is refused when sent again byte for byte", async () => {
    const owner = await ready();
    const other = await ready();
    const now = Date.now();
    await control("POST", "/clock", { frozenAt: now });
    const { d, p } = await scanned(await anonymous(), owner);
    for (const side of [d, p]) side.now = () => now;
    // Each is refused for a reason that a later step takes away.
    const refused: [string, PairingSide, Signed, string][] = [
      [
        "a confirm before the hello",
        d,
        await d.send("/pair/confirm", { id: d.id, side: "desktop" }),
        "PAIR_STATE_CONFLICT",
      ],
      [
        "under another account's token",
        p,
        await p.send("/pair/state", { id: d.id, side: "phone" }, { bearer: other.token }),
        "ACCOUNT_CHANGED",
      ],
      [
        "dated six minutes ahead",
        d,
        await d.send("/pair/state", { id: d.id, side: "desktop" }, { timeOffsetMs: 360000 }),
        "REQUEST_STALE",
      ],
    ];
    for (const [name, , first, code] of refused) assert.deepEqual(first.body, { error: code }, name);
    await p.step("/pair/hello", { hello: p.helloProof() });
    await control("POST", "/clock", { frozenAt: now + 120000 });
    for (const side of [d, p]) side.now = () => now + 120000;
    for (const [name, side, first] of refused) {
      const again = await side.resend(first);
      assert.deepEqual([again.status, again.body], [409, { error: "REPLAYED_NONCE" }], name);
    }
    assert.equal((await d.step("/pair/state")).confirmations.desktop, false, "the confirm sent again changed nothing");

    // Under a grant: an event read before the event exists.
    await complete(d, p);
    const id = uuid();
    const missing = await d.grant("sync", "event", { id });
    assert.deepEqual([missing.status, missing.body.code], [404, "NOT_FOUND"]);
    await publish(owner.token, "sealed", {}, randomDigest(), id);
    assert.deepEqual((await d.resend(missing)).body, { error: "REPLAYED_NONCE" });
    assert.equal((await d.grant("sync", "event", { id })).status, 200);
  });

  test("create needs a new id, our environment and the bearer's own account", async () => {
    const account = await ready();
    const d = new DesktopSim(account, uuid());
    assert.equal((await d.create()).status, 200);
    assert.deepEqual((await d.create()).body, { error: "PAIR_STATE_CONFLICT" });
    const wrongEnv = new DesktopSim(account, uuid());
    const body = { ...wrongEnv.createBody(), environment: "elsewhere" };
    assert.deepEqual((await wrongEnv.send("/pair/create", body)).body, { error: "BAD_REQUEST" });
    const anon = await anonymous();
    assert.deepEqual((await new DesktopSim({ ...account, token: anon.token }, uuid()).create()).body, {
      error: "INVALID_LOGIN",
    });
    assert.deepEqual((await new DesktopSim({ ...anon, ownerId: account.ownerId }, uuid()).create()).body, {
      error: "INVALID_LOGIN",
    });
    assert.deepEqual((await new DesktopSim({ ...account, ownerId: null }, uuid()).create()).body, {
      error: "INVALID_LOGIN",
    });
    // A side without an account is named by null, not left out.
    const { d: anonymousDesktop } = await scanned(await anonymous(), await anonymous());
    assert.equal(anonymousDesktop.state.desktop.ownerId, null);
    assert.equal(anonymousDesktop.state.phone.ownerId, null);
    const fresh = new DesktopSim(account, uuid());
    const state = (await fresh.create()).body;
    assert.deepEqual(
      [
        state.version,
        state.environment,
        state.id,
        state.state,
        state.revision,
        state.desktop.deviceId,
        state.desktop.ownerId,
      ],
      [2, c.environmentId, fresh.id, "pending", 1, fresh.deviceId, account.ownerId],
    );
    assert.equal(state.desktop.tokenHash, hexSha256(fresh.token));
    assert.equal(state.desktop.signingKey, b64url(fresh.signing.getPublicKey()));
    assert.equal(state.confirmations.desktop, false);
    const clock = await control("GET", "/clock");
    assert.ok(Math.abs(state.expiresAt - (clock.now + 300000)) < 5000);
  });
});

describe("decisions", () => {
  type Make = () => Promise<Identity>;
  test("each pair of devices gets its decision, and a hand-over opens the target's vault", async () => {
    const a = await ready();
    const b = await ready();
    const aOther = { ...a, token: (await signIn(a.email)).token };
    const cases: [string, Make, Make, string, string | null][] = [
      ["signed out × ready A", anonymous, async () => a, "temporary", "phone"],
      ["A without key × ready A", async () => withoutKey(a), async () => aOther, "permanent-key", "phone"],
      ["ready A × signed out", async () => a, anonymous, "temporary", "desktop"],
      ["ready A × A without key", async () => a, async () => withoutKey(aOther), "permanent-key", "desktop"],
      ["ready A × ready A", async () => a, async () => aOther, "noop", null],
      ["signed out × signed out", anonymous, anonymous, "blocked", null],
      ["A without key × B without key", async () => withoutKey(a), async () => withoutKey(b), "blocked", null],
      ["ready A × B without key", async () => a, async () => withoutKey(b), "temporary", "desktop"],
    ];
    for (const [name, desktop, phone, kind, source] of cases) {
      const { d, p } = await scanned(await desktop(), await phone());
      assert.equal(d.state.decision.kind, kind, name);
      assert.equal(d.state.decision.source, source, name);
      if (source === null) continue;
      const s = source === "desktop" ? d : p;
      const t = source === "desktop" ? p : d;
      assert.deepEqual(
        [
          d.state.decision.ownerId,
          d.state.decision.sourceDeviceId,
          d.state.decision.targetDeviceId,
          d.state.decision.targetOwnerId,
        ],
        [s.identity.ownerId, s.deviceId, t.deviceId, t.identity.ownerId],
        name,
      );
      const { target, key } = await complete(d, p);
      assert.deepEqual(key, s.identity.recoveryKey, name);
      assert.ok(opensVault(c, s.identity.ownerId!, key, target.state.vault), name);
      assert.equal(target.state.state, "consumed", name);
      const head = await target.grant("sync", "head", {});
      if (kind === "temporary") {
        assert.equal(typeof target.state.receipt.expiresAt, "number", name);
        assert.equal(head.status, 200, `${name}: ${JSON.stringify(head.body)}`);
      } else {
        assert.equal(target.state.receipt, undefined, name);
        assert.deepEqual(head.body, { error: "GRANT_UNAVAILABLE" }, name);
      }
    }
  });

  test("ready A × ready B: the chosen source hands over its key for a temporary grant", async () => {
    const a = await ready();
    const b = await ready();
    for (const source of ["desktop", "phone"] as const) {
      const { d, p } = await scanned(a, b);
      assert.equal(d.state.decision.kind, "choose-source");
      assert.deepEqual((await p.send("/pair/hello", { id: p.id, side: "phone", hello: p.helloProof() })).body, {
        error: "PAIR_STATE_CONFLICT",
      });
      // A first choice, confirmed, then changed: the new choice starts the confirmations over.
      await p.step("/pair/select", { source: source === "desktop" ? "phone" : "desktop" });
      await p.step("/pair/hello", { hello: p.helloProof() });
      await d.step("/pair/confirm");
      await d.step("/pair/select", { source });
      assert.deepEqual([d.state.decision.kind, d.state.decision.source], ["temporary", source]);
      assert.deepEqual([d.state.hello, d.state.confirmations], [undefined, { desktop: false, phone: false }]);
      await p.step("/pair/state");
      const { target, key } = await complete(d, p);
      const owner = source === "desktop" ? a : b;
      assert.equal(target.state.decision.ownerId, owner.ownerId);
      assert.deepEqual(key, owner.recoveryKey);
      assert.equal((await target.grant("sync", "head", {})).status, 200);
    }
  });
});

describe("order of the steps", () => {
  test("out-of-order steps are refused with their codes", async () => {
    const a = await ready();
    const { d, p } = await scanned(a, await anonymous());
    const p2 = new PhoneSim(await anonymous(), uuid());
    p2.scan(d.qr());
    assert.deepEqual((await p2.join()).body, { error: "PAIR_STATE_CONFLICT" }, "a second phone");
    assert.deepEqual(
      (await d.send("/pair/confirm", { id: d.id, side: "desktop" })).body,
      { error: "PAIR_STATE_CONFLICT" },
      "desktop confirm before hello",
    );
    await p.step("/pair/hello", { hello: p.helloProof() });
    await d.step("/pair/confirm");
    assert.equal(d.state.confirmations.desktop, true);
    assert.equal(
      (await p.step("/pair/state")).confirmations.phone,
      false,
      "the phone reads its confirmation only after its own",
    );
    const envelope = d.keyEnvelope();
    assert.deepEqual(
      (await d.send("/pair/key", { id: d.id, side: "desktop", envelope })).body,
      { error: "PAIR_STATE_CONFLICT" },
      "key before both confirm",
    );
    await p.step("/pair/confirm");
    await d.step("/pair/state");
    assert.deepEqual(
      (await p.send("/pair/key", { id: d.id, side: "phone", envelope })).body,
      { error: "WRONG_SIDE" },
      "key by the target",
    );
    assert.deepEqual(
      (await p.send("/pair/finish", { id: d.id, side: "phone" })).body,
      { error: "PAIR_STATE_CONFLICT" },
      "finish before the key",
    );
    const keyed = await d.step("/pair/key", { envelope });
    assert.equal((await d.step("/pair/key", { envelope })).revision, keyed.revision, "the same key again");
    assert.deepEqual((await d.send("/pair/key", { id: d.id, side: "desktop", envelope: d.keyEnvelope() })).body, {
      error: "PAIR_STATE_CONFLICT",
    });
    assert.deepEqual(
      (await d.send("/pair/finish", { id: d.id, side: "desktop" })).body,
      { error: "WRONG_SIDE" },
      "finish by the source",
    );
    await p.step("/pair/finish");
    assert.deepEqual((await d.send("/pair/cancel", { id: d.id, side: "desktop" })).body, {
      error: "PAIR_ALREADY_FINISHED",
    });
    assert.equal((await d.step("/pair/state")).state, "consumed");
  });

  test("a wrong join proof, a late session and a cancelled one", async () => {
    const a = await ready();
    const d = new DesktopSim(a, uuid());
    await d.create();
    const p = new PhoneSim(await anonymous(), uuid());
    p.scan(d.qr());
    assert.deepEqual((await p.join({ proof: Buffer.alloc(32, 1) })).body, { error: "BAD_JOIN" });
    await d.step("/pair/cancel");
    assert.deepEqual((await p.join()).body, { error: "PAIR_UNAVAILABLE" });
    assert.deepEqual((await d.send("/pair/state", { id: d.id, side: "desktop" })).body, { error: "PAIR_UNAVAILABLE" });

    const late = new DesktopSim(a, uuid());
    await late.create();
    await control("POST", "/clock", { offsetMs: 300000 });
    late.now = () => Date.now() + 300000;
    assert.deepEqual((await late.send("/pair/state", { id: late.id, side: "desktop" })).body, {
      error: "PAIR_EXPIRED",
    });
  });

  test("each change raises the revision", async () => {
    const { d, p } = await scanned(await ready(), await anonymous());
    const revisions = [d.state.revision];
    revisions.push((await p.step("/pair/hello", { hello: p.helloProof() })).revision);
    revisions.push((await d.step("/pair/confirm")).revision);
    revisions.push((await p.step("/pair/confirm")).revision);
    assert.ok(
      revisions.every((r, i) => i === 0 || r > revisions[i - 1]),
      String(revisions),
    );
    assert.equal((await d.step("/pair/state")).revision, revisions[revisions.length - 1]);
  });
});

describe("temporary grants", () => {
  async function granted(): Promise<{ owner: Identity; d: DesktopSim; finishedAt: number }> {
    const owner = await ready();
    const now = Date.now();
    await control("POST", "/clock", { frozenAt: now });
    const { d, p } = await scanned(await anonymous(), owner);
    for (const side of [d, p]) side.now = () => now;
    await complete(d, p);
    return { owner, d, finishedAt: now };
  }

  test("a grant lasts 86,400,000 ms from finish, and revocation ends it", async () => {
    const { d, finishedAt } = await granted();
    assert.equal(d.state.receipt.expiresAt, finishedAt + 86400000);
    const end = finishedAt + 86400000;
    await control("POST", "/clock", { frozenAt: end - 1 });
    d.now = () => end - 1;
    assert.equal((await d.grant("sync", "head", {})).status, 200);
    await control("POST", "/clock", { frozenAt: end });
    d.now = () => end;
    assert.deepEqual((await d.grant("sync", "head", {})).body, { error: "GRANT_EXPIRED_OR_REVOKED" });

    // The finished session stays readable for its grant's installation a little over a day.
    const keptUntil = finishedAt + 25 * 3600000;
    for (const [at, status] of [
      [keptUntil - 1, 200],
      [keptUntil, 404],
    ] as const) {
      await control("POST", "/clock", { frozenAt: at });
      d.now = () => at;
      assert.equal(
        (await d.send("/pair/state", { id: d.id, side: "desktop" })).status,
        status,
        `state at ${at - finishedAt} ms`,
      );
    }

    const other = await granted();
    assert.equal((await other.d.grant("sync", "head", {})).status, 200);
    assert.deepEqual(await control("POST", "/grants/revoke", { id: other.d.id }), { revoked: true });
    assert.deepEqual((await other.d.grant("sync", "head", {})).body, { error: "GRANT_EXPIRED_OR_REVOKED" });
  });

  test("a grant opens only what a temporary connection needs, as its owner", async () => {
    const { owner, d } = await granted();
    const wrong = await d.grant("sync", "head", {}, { token: b64url(Buffer.alloc(32, 9)) });
    assert.deepEqual(wrong.body, { error: "GRANT_UNAVAILABLE" });
    assert.deepEqual((await d.grant("sync", "head", {}, { signWith: Buffer.alloc(32) })).body, {
      error: "BAD_SIGNATURE",
    });
    const oversized = {
      id: uuid(),
      device: d.deviceId,
      parts: 2,
      part: 0,
      data: "x".repeat(1572864),
      digest: randomDigest(),
      historyOnly: false,
    };
    assert.deepEqual(
      (await d.grant("sync", "stage", oversized)).body,
      { error: "BAD_REQUEST" },
      "a grant request over 1.5 MiB",
    );
    const staged = await d.grant("sync", "stage", { ...oversized, data: "x".repeat(524288) });
    assert.equal(staged.status, 200, "a grant request of a whole part");
    // The rest of a two-part upload and its reading back, each under the grant.
    assert.equal((await d.grant("sync", "stage", { ...oversized, part: 1, data: "y" })).status, 200);
    const committed = await d.grant("sync", "commit", {
      id: oversized.id,
      digest: oversized.digest,
      historyOnly: false,
    });
    assert.match(String(committed.body.cursor), /^[0-9]+$/, JSON.stringify(committed.body));
    assert.equal((await d.grant("sync", "event", { id: oversized.id })).body.parts, 2);
    assert.deepEqual((await d.grant("sync", "part", { id: oversized.id, part: 1 })).body, { data: "y" });
    assert.equal((await d.grant("sync", "pull", { after: "0", originAfter: "0" })).body.through, committed.body.cursor);
    for (const [channel, action, data] of [
      ["metadata", "put", {}],
      ["metadata", "finish", { device: d.deviceId }],
      ["sync", "vault", {}],
      ["devices", "list", null],
      ["other", "head", {}],
    ] as const) {
      const res = await d.grant(channel, action, data);
      assert.equal(res.status, 403, `${channel} ${action}`);
      assert.deepEqual(res.body, { error: "ACTION_NOT_ALLOWED" }, `${channel} ${action}`);
    }

    // Uploads reach the owner's feed; the metadata feed is read as the owner's.
    const digest = randomDigest();
    const upload = await d.grant("sync", "publish", {
      id: uuid(),
      device: d.deviceId,
      parts: 1,
      part: 0,
      data: "sealed",
      digest,
      historyOnly: false,
    });
    assert.equal(upload.status, 200, JSON.stringify(upload.body));
    assert.equal(upload.body.cursor, (await ok(owner.token, "head", {})).cursor);
    assert.deepEqual(
      (
        await d.grant("sync", "publish", {
          id: uuid(),
          device: d.deviceId,
          parts: 1,
          part: 0,
          data: "sealed",
          digest,
          historyOnly: false,
        })
      ).body.duplicate,
      true,
    );
    const pulled = await d.grant("metadata", "pull", { after: "0" });
    assert.equal(pulled.status, 200);
    assert.equal(pulled.body.initializer, null, "a grant's device never initializes");
    assert.equal((await d.grant("sync", "recent", { after: "0" })).body.events.length, 2);
  });

  test("a grant's heartbeat lists its own device with the grant's end, and no other id", async () => {
    const { owner, d } = await granted();
    const profile = { envelope: { v: 1, nonce: "bm9uY2U", ciphertext: "Y2lwaGVy" }, id: d.deviceId };
    const beat = await d.grant("devices", "heartbeat", profile);
    assert.equal(beat.status, 200, JSON.stringify(beat.body));
    const mine = beat.body.devices.find((x: Json) => x.id === d.deviceId);
    assert.equal(mine.temporaryExpiresAt, d.state.receipt.expiresAt);
    assert.equal((await d.grant("devices", "heartbeat", null)).status, 200);
    assert.equal(
      (await d.grant("metadata", "pull", { after: "0" })).body.initializer,
      null,
      "a grant's bound device never initializes",
    );
    assert.deepEqual((await d.grant("devices", "heartbeat", { ...profile, id: uuid() })).body, {
      error: "ACTION_NOT_ALLOWED",
    });
    // The owner's own devices see it too.
    const seen = await heartbeat(owner.token, null);
    assert.ok(
      seen.devices.some((x: Json) => x.id === d.deviceId && x.temporaryExpiresAt === d.state.receipt.expiresAt),
    );
    assert.equal((await d.grant("devices", "heartbeat", { disconnect: true, id: d.deviceId })).status, 200);
  });
});

describe("the devices of a grant", () => {
  const guestProfile = (id: string) => ({ envelope: sealed("Z3Vlc3Q"), id });
  const listed = async (token: string, id: string): Promise<Json> =>
    (await heartbeat(token, null)).devices.find((x: Json) => x.id === id);

  test("a grant is finished only for a device id that no other device of its owner uses", async () => {
    await control("POST", "/clock", { frozenAt: Date.now() }); // the lists compared stay within one step
    const owner = await ready();
    const own = uuid();
    await heartbeat(owner.token, { envelope: sealed("b3duZXI"), id: own });
    // A guest's device under a grant still live, and one whose grant was revoked.
    const live = uuid();
    const ended = uuid();
    for (const id of [live, ended]) {
      const { d, p } = await scanned(await anonymous(), owner, id);
      await complete(d, p);
      assert.equal((await d.grant("devices", "heartbeat", guestProfile(id))).status, 200);
      if (id === ended) await control("POST", "/grants/revoke", { id: d.id });
    }
    const before = [await listed(owner.token, own), await listed(owner.token, live)];
    const approving = uuid(); // the phone that approves, before its first heartbeat
    const cases: [string, string, number][] = [
      ["the owner's own device", own, 409],
      ["the approving phone", approving, 409],
      ["a guest's device under a live grant", live, 409],
      ["a device whose grant was revoked", ended, 200],
    ];
    for (const [name, id, status] of cases) {
      const { d, p } = await scanned(await anonymous(), owner, id, id === approving ? approving : uuid());
      await keyed(d, p);
      const finished = await d.send("/pair/finish", { id: d.id, side: "desktop" });
      assert.equal(finished.status, status, `${name}: ${JSON.stringify(finished.body)}`);
      if (status === 200) {
        // The same desktop paired again takes its row back.
        const beat = await d.grant("devices", "heartbeat", guestProfile(id));
        assert.equal(
          beat.body.devices.find((x: Json) => x.id === id)?.temporaryExpiresAt,
          finished.body.receipt.expiresAt,
          name,
        );
        continue;
      }
      assert.deepEqual(finished.body, { error: "DEVICE_IN_USE" }, name);
      assert.deepEqual((await d.grant("sync", "head", {})).body, { error: "GRANT_UNAVAILABLE" }, name);
      assert.notEqual((await d.step("/pair/state")).state, "consumed", name);
    }
    assert.deepEqual([await listed(owner.token, own), await listed(owner.token, live)], before);
  });

  test("under a grant no device row of the owner is written, and the owner's heartbeat takes its device back", async () => {
    await control("POST", "/clock", { frozenAt: Date.now() });
    const owner = await ready();
    const { d, p } = await scanned(await anonymous(), owner);
    await complete(d, p);
    assert.equal((await d.grant("devices", "heartbeat", guestProfile(d.deviceId))).status, 200);
    // A device of the owner speaks for the same id: the row is the owner's from then on.
    const own = { envelope: sealed("b3duZXI"), id: d.deviceId };
    await heartbeat(owner.token, own);
    const mine = await listed(owner.token, d.deviceId);
    assert.deepEqual([mine.profile, mine.temporaryExpiresAt], [own.envelope, undefined]);
    for (const [name, profile] of [
      ["a new profile", guestProfile(d.deviceId)],
      ["a disconnect", { disconnect: true, id: d.deviceId }],
    ] as const) {
      const res = await d.grant("devices", "heartbeat", profile);
      assert.deepEqual([res.status, res.body], [403, { error: "ACTION_NOT_ALLOWED" }], name);
    }
    assert.equal((await d.grant("devices", "heartbeat", null)).status, 200);
    assert.deepEqual(await listed(owner.token, d.deviceId), mine);

    // A grant's mark left on the owner's row goes with the owner's next heartbeat, one without
    // a profile too.
    await db.query("update qn.devices set grant_id = $1 where owner = $2 and id = $3", [
      d.id,
      owner.ownerId,
      d.deviceId,
    ]);
    assert.equal((await listed(owner.token, d.deviceId)).temporaryExpiresAt, undefined);
    await control("POST", "/grants/revoke", { id: d.id });
    assert.deepEqual(await listed(owner.token, d.deviceId), mine);
  });
});

describe("the phone driven by JSON lines", () => {
  function phoneCli(): { send: (cmd: Json) => Promise<Json>; close: () => Promise<void> } {
    const child = spawn(process.execPath, ["--import", "tsx", "test/sim/cli.ts"], {
      cwd: process.cwd(),
      stdio: ["pipe", "pipe", "inherit"],
    });
    const answers = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    return {
      send: async (cmd) => {
        child.stdin.write(`${JSON.stringify(cmd)}\n`);
        return JSON.parse((await answers.next()).value);
      },
      close: async () => {
        child.stdin.end();
        await new Promise((r) => child.once("exit", r));
      },
    };
  }

  test("a signed-out desktop receives a grant from a phone on the command line", async () => {
    const { send, close } = phoneCli();
    try {
      const me = await send({ cmd: "identity", kind: "account" });
      assert.equal(me.ok, true, JSON.stringify(me));
      const d = new DesktopSim(await anonymous(), uuid());
      await d.create();
      await send({ cmd: "scan", qr: d.qr() });
      assert.equal((await send({ cmd: "join" })).body.decision.kind, "temporary");
      assert.deepEqual((await send({ cmd: "state", tamperRaw: true })).body, { error: "BAD_SIGNATURE" });
      // A wrong hello reaches the desktop, which sees it does not prove the QR secret.
      await send({ cmd: "hello", wrong: true });
      await d.step("/pair/state");
      assert.notEqual(d.state.hello, d.helloProof());
      await send({ cmd: "hello" });
      await d.step("/pair/state");
      assert.equal(d.state.hello, d.helloProof());
      await d.step("/pair/confirm");
      await send({ cmd: "confirm" });
      const keyed = await send({ cmd: "key" });
      assert.equal(keyed.status, 200, JSON.stringify(keyed));
      await d.step("/pair/state");
      assert.equal(b64url(d.receive()), me.recoveryKey);
      await d.step("/pair/finish");
      assert.equal((await d.grant("sync", "head", {})).status, 200);
      assert.equal((await send({ cmd: "nothing" })).ok, false);
    } finally {
      await close();
    }
  });

  test("a key sealed by the wrong recovery key does not open the vault", async () => {
    const { send, close } = phoneCli();
    try {
      await send({ cmd: "identity", kind: "account" });
      const d = new DesktopSim(await anonymous(), uuid());
      await d.create();
      await send({ cmd: "scan", qr: d.qr() });
      await send({ cmd: "join" });
      await send({ cmd: "hello" });
      await d.step("/pair/confirm");
      await send({ cmd: "confirm" });
      await send({ cmd: "key", wrong: true });
      await d.step("/pair/state");
      assert.throws(() => d.receive(), /does not open the vault/);
    } finally {
      await close();
    }
  });
});
