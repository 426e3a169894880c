// The device directory of clipboard_devices_v2: profiles bind a sign-in session to a device,
// heartbeats keep it listed for 90 s of service time, disconnects remove it.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { call, closeClient, control, freezeClock, heartbeat, sealed, signIn, uuid, type Account } from "./client.js";

let a: Account;
let a2: Account; // a second sign-in session of the same account
let b: Account;
before(async () => {
  a = await signIn();
  [a2, b] = await Promise.all([signIn(a.email), signIn()]);
});
afterEach(() => control("POST", "/clock", {}));
after(closeClient);

const profile = (id: string, nonce?: string) => ({ envelope: sealed(nonce), id });
const ids = (reply: { devices: { id: string }[] }) => reply.devices.map((d) => d.id);
// A service time on a 15 s step, so that the tests can stay inside one step or cross it.
const step = Math.ceil(Date.now() / 15000) * 15000 + 15000 * 40;

describe("heartbeats", () => {
  test("a profile is listed as sent, with lastSeen in UTC on a 15 s step", async () => {
    await freezeClock(step + 7321);
    const id = uuid();
    const reply = await heartbeat(a.token, profile(id, "cHJvZmlsZQ"));
    const mine = reply.devices.find((d: { id: string }) => d.id === id);
    assert.deepEqual(mine.profile, sealed("cHJvZmlsZQ"));
    assert.match(mine.lastSeen, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(Date.parse(mine.lastSeen), step);
    assert.equal(mine.temporaryExpiresAt, undefined);
  });

  test("heartbeats within one 15 s step get identical replies; the next step changes lastSeen", async () => {
    const account = await signIn();
    await freezeClock(step + 1000);
    await heartbeat(account.token, profile(uuid()));
    const first = await call(account.token, "clipboard_devices_v2", { p_profile: null });
    await freezeClock(step + 14999);
    const second = await call(account.token, "clipboard_devices_v2", { p_profile: null });
    assert.equal(second.body.toString(), first.body.toString());
    await freezeClock(step + 15000);
    const third = await heartbeat(account.token, null);
    assert.equal(Date.parse(third.devices[0].lastSeen), step + 15000);
  });

  test("a device is listed 90,000 ms after its last heartbeat, not later", async () => {
    const quiet = uuid();
    const other = uuid();
    const account = await signIn();
    const second = await signIn(account.email);
    await freezeClock(step);
    await heartbeat(account.token, profile(quiet));
    await freezeClock(step + 89999);
    assert.deepEqual(ids(await heartbeat(second.token, profile(other))).sort(), [quiet, other].sort());
    await freezeClock(step + 90000);
    assert.ok(ids(await heartbeat(second.token, null)).includes(quiet));
    await freezeClock(step + 90001);
    assert.deepEqual(ids(await heartbeat(second.token, null)), [other]);
    // Its next heartbeat brings it back.
    assert.equal(ids(await heartbeat(account.token, null)).length, 2);
  });

  test("a null heartbeat refreshes the session's bound device, and nothing for an unbound one", async () => {
    const account = await signIn();
    const unbound = await signIn(account.email);
    const first = uuid();
    const rebound = uuid();
    await freezeClock(step);
    await heartbeat(account.token, profile(first));
    await heartbeat(account.token, profile(rebound)); // the session now speaks for this one
    await freezeClock(step + 60000);
    await heartbeat(account.token, null);
    await heartbeat(unbound.token, null);
    await freezeClock(step + 120000);
    assert.deepEqual(ids(await heartbeat(unbound.token, null)), [rebound]);
  });

  test("devices are listed by id, and one account never sees another's", async () => {
    await control("POST", "/clock", {});
    const list = ids(await heartbeat(a2.token, profile(uuid())));
    assert.deepEqual(list, [...list].sort());
    assert.ok(list.length >= 1);
    const theirs = ids(await heartbeat(b.token, profile(uuid())));
    assert.equal(theirs.length, 1);
    assert.ok(!list.includes(theirs[0]));
  });

  test("a disconnect removes the device at once", async () => {
    const account = await signIn();
    const gone = uuid();
    const stays = uuid();
    await heartbeat(account.token, profile(stays));
    const second = await signIn(account.email);
    await heartbeat(second.token, profile(gone));
    assert.deepEqual(ids(await heartbeat(second.token, { disconnect: true, id: gone })), [stays]);
    // Its session is unbound now: a null heartbeat does not bring it back.
    assert.deepEqual(ids(await heartbeat(second.token, null)), [stays]);
  });

  test("malformed profiles are refused", async () => {
    const id = uuid();
    const cases: [string, unknown][] = [
      ["upper-case id", { envelope: sealed(), id: id.toUpperCase() }],
      ["no envelope", { id }],
      ["an envelope over 8 KiB", { envelope: sealed("bm9uY2U", 8192), id }],
      ["an envelope of version 2", { envelope: { ...sealed(), v: 2 }, id }],
      ["an extra member", { envelope: sealed(), id, name: "x" }],
      ["a disconnect of false", { disconnect: false, id }],
      ["a text", "profile"],
    ];
    for (const [name, value] of cases) {
      const res = await call(a.token, "clipboard_devices_v2", { p_profile: value });
      assert.equal(res.status, 400, `${name}: ${res.body.toString()}`);
    }
    assert.equal(
      (await call(a.token, "clipboard_devices_v2", { p_profile: { envelope: sealed("bm9uY2U", 7000), id } })).status,
      200,
    );
  });
});
