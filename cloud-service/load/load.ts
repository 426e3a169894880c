// Load run against the development service (inside scripts/with-cloud-service.sh):
// 60 devices of 12 accounts; each device asks "recent" and "pull" every 500 ms, publishes 2 KiB
// every 2 s and uploads 3 × 512 KiB once a minute; beside that it sends a heartbeat every second
// (with its profile every 30 s), pulls the metadata feed every 500 ms and puts a record every
// 10 s; for 120 s. Each device starts at its own moment within the first half second. Reports
// latencies per action and checks that every reader sees consecutive cursors, every event
// reaches the account's other devices within 1 s, and every device ends on each metadata
// entity's newest revision.
//   npm run load                   the full run, with the latency targets
//   npm run load -- --capture-only the capture feed's load alone, with its tighter targets
//   npm run load -- --smoke        10 s, correctness only (the test command runs this)
//   npm run load -- --in-phase     (with any of the above) all devices poll at the same instants
import { randomBytes } from "node:crypto";
import { call as rpcCall, closeClient, rpc, signIn, uuid, type Account } from "../test/client.js";
import { latencyTable, loadEntry, percentile, runThreads, verdict } from "./common.js";

const smoke = process.argv.includes("--smoke");
// Without the device directory and metadata traffic the small actions have tighter targets.
const captureOnly = process.argv.includes("--capture-only");
// Devices are independent: each starts its half-second loop at its own moment, as its publishes
// and puts already do. --in-phase starts every device at the same instant instead, so that all
// polls of a round arrive together (the worst case).
const inPhase = process.argv.includes("--in-phase");
const durationMs = smoke ? 10_000 : 120_000;
const accountCount = smoke ? 4 : 12;
const devicesPerAccount = 5;
const pollMs = 500;
const publishMs = 2000;
const uploadMs = 60_000;
const partChars = 524288;
const heartbeatMs = 1000;
const profileMs = 30_000;
const putMs = 10_000;
const entitiesPerAccount = 8; // few, so that devices race on the same records
const sealedRecord = { v: 1, nonce: "bm9uY2Vub25jZW4=", ciphertext: "c2VhbGVkIHJlY29yZA==".repeat(8) };
const requestCap = 200_000; // a runaway loop stops here rather than flooding the machine
const hardStopMs = 300_000;
// Devices run in a few threads, so that the client's own work does not queue the requests it
// times; all devices of an account share a thread.
const threads = smoke ? 2 : 4;

let latencies = new Map<string, number[]>();
const errors: string[] = [];
let requests = 0;
const threadCap = Math.ceil(requestCap / threads);

// Part texts made once per thread: making 512 KiB of random text during the run stalled the
// thread's other devices' requests for a millisecond or two each time. The service stores
// each upload on its own whatever its text (ids and digests stay unique).
const sealedParts = Array.from({ length: 6 }, () => randomBytes(partChars / 2).toString("hex"));

const sleep = (ms: number): Promise<void> => (ms > 0 ? new Promise((r) => setTimeout(r, ms)) : Promise.resolve());

function record(action: string, ms: number): void {
  let list = latencies.get(action);
  if (!list) latencies.set(action, (list = []));
  list.push(ms);
}

async function call(
  account: Account,
  action: string,
  data: unknown,
  fn = "clipboard_sync_v3",
): Promise<Record<string, unknown> | null> {
  if (++requests > threadCap) throw new Error("request cap reached");
  const started = performance.now();
  try {
    const res =
      fn === "clipboard_sync_v3"
        ? await rpc(account.token, action, data)
        : await rpcCall(
            account.token,
            fn,
            fn === "clipboard_devices_v2"
              ? { p_profile: data }
              : { p_action: action.replace(/^metadata-/, ""), p_data: data },
          );
    record(action, performance.now() - started);
    if (res.status !== 200) {
      errors.push(`${action}: HTTP ${res.status} ${res.body.toString().slice(0, 120)}`);
      return null;
    }
    return res.json();
  } catch (error) {
    errors.push(`${action}: ${error instanceof Error ? error.message : String(error)}`);
    return null;
  }
}

interface AccountState {
  account: Account;
  sessions: Account[]; // one sign-in per device: each binds its own device
  entities: string[];
  newest: Map<string, bigint>; // entity → highest revision the service answered
  metaEnds: Map<string, bigint>[]; // per device: entity → revision it holds at the end
  published: Map<string, { at: number; device: number }>; // event id → when its commit was answered, by whom
  seen: Map<string, Map<number, number>>; // event id → device → when first seen
}

const deliveryMs: number[] = [];
const gaps: string[] = [];

function seen(state: AccountState, device: number, id: string): void {
  let by = state.seen.get(id);
  if (!by) state.seen.set(id, (by = new Map()));
  if (!by.has(device)) by.set(device, performance.now());
}

// Runs one device until the deadline; answers its last catch-up, to run once every device of
// the account has stopped writing.
async function device(
  state: AccountState,
  index: number,
  deadline: number,
  firstUploadAt: number,
  phase: number,
): Promise<() => Promise<void>> {
  let recentHead = "0";
  let pullAfter = "0";
  let originAfter = "0";
  let nextPublish = performance.now() + Math.random() * publishMs;
  let nextUpload = performance.now() + firstUploadAt;

  const upload = async (parts: string[]): Promise<void> => {
    const id = uuid();
    const digest = randomBytes(32).toString("hex");
    const base = { id, device: `device-${index}`, parts: parts.length, digest, historyOnly: false };
    if (parts.length === 1) {
      const answer = await call(state.account, "publish", { ...base, part: 0, data: parts[0] });
      if (answer) state.published.set(id, { at: performance.now(), device: index });
      return;
    }
    for (let i = 0; i < parts.length; i++) {
      if (!(await call(state.account, "stage", { ...base, part: i, data: parts[i] }))) return;
    }
    const answer = await call(state.account, "commit", { id, digest, historyOnly: false });
    if (answer) state.published.set(id, { at: performance.now(), device: index });
  };

  // Pages through the feed until caught up; the cursors must follow one another.
  const pullAll = async (): Promise<void> => {
    for (;;) {
      const pull = await call(state.account, "pull", { after: pullAfter, originAfter });
      if (!pull) return;
      let expected = BigInt(pullAfter) + 1n;
      for (const e of pull.events as { id: string; cursor: string }[]) {
        if (BigInt(e.cursor) !== expected) gaps.push(`device ${index}: cursor ${e.cursor} after ${expected - 1n}`);
        expected = BigInt(e.cursor) + 1n;
        seen(state, index, e.id);
      }
      pullAfter = pull.through as string;
      originAfter = pull.originThrough as string;
      if ((pull.scanned as number) < 20) return;
    }
  };

  await sleep(phase);
  while (performance.now() < deadline) {
    const tick = performance.now();
    const recent = await call(state.account, "recent", { after: recentHead });
    if (recent) {
      for (const e of recent.events as { id: string }[]) seen(state, index, e.id);
      recentHead = recent.head as string;
    }
    await pullAll();
    if (performance.now() >= nextPublish) {
      nextPublish += publishMs;
      await upload([randomBytes(1024).toString("hex")]);
    }
    if (performance.now() >= nextUpload) {
      nextUpload += uploadMs;
      await upload([0, 1, 2].map(() => sealedParts[Math.floor(Math.random() * sealedParts.length)]));
    }
    const wait = pollMs - (performance.now() - tick);
    await sleep(wait);
  }
  return pullAll;
}

// The device directory and metadata side of a device: heartbeats, feed pulls, and puts on
// the account's few shared entities, each based on the revision the device last saw.
async function metadataDevice(
  state: AccountState,
  slot: number,
  deadline: number,
  phase: number,
): Promise<() => Promise<void>> {
  const session = state.sessions[slot];
  const id = uuid();
  const held = new Map<string, bigint>();
  let after = "0";
  let nextBeat = 0;
  let nextProfile = 0;
  let nextPut = performance.now() + Math.random() * putMs;
  const drain = async (): Promise<void> => {
    for (;;) {
      const page = await call(session, "metadata-pull", { after }, "clipboard_metadata_v1");
      if (!page) return;
      const changes = page.changes as { entity: string; revision: string; cursor: string }[];
      for (const row of changes) {
        held.set(row.entity, BigInt(row.revision));
        after = row.cursor;
      }
      if (changes.length < 100) return;
    }
  };
  await sleep(phase);
  // Heartbeats keep to a one-second grid: timed from the turn that sent one, a turn woken a
  // fraction of a millisecond early skipped the next and the rate fell to about 0.8 a second.
  nextBeat = performance.now();
  while (performance.now() < deadline) {
    const tick = performance.now();
    if (tick >= nextBeat) {
      nextBeat += heartbeatMs;
      const profile = tick >= nextProfile ? { envelope: sealedRecord, id } : null;
      if (profile) nextProfile = tick + profileMs;
      await call(session, "heartbeat", profile, "clipboard_devices_v2");
    }
    await drain();
    if (performance.now() >= nextPut) {
      nextPut += putMs;
      const entity = state.entities[Math.floor(Math.random() * state.entities.length)];
      const body = {
        base: String(held.get(entity) ?? 0n),
        deleted: false,
        device: id,
        entity,
        envelope: sealedRecord,
        favorite: Math.random() < 0.5,
        groupIds: [],
        operation: uuid(),
        reason: "",
      };
      const answer = await call(session, "metadata-put", body, "clipboard_metadata_v1");
      const row = answer?.row as { revision: string } | undefined;
      if (row) {
        const revision = BigInt(row.revision);
        if (revision > (state.newest.get(entity) ?? 0n)) state.newest.set(entity, revision);
        if (revision > (held.get(entity) ?? 0n)) held.set(entity, revision);
      }
    }
    const wait = pollMs - (performance.now() - tick);
    await sleep(wait);
  }
  // Once every device's last put is answered: catch up and say what this device holds.
  return async () => {
    await drain();
    state.metaEnds[slot] = held;
  };
}

interface ThreadData {
  accounts: Account[][];
  first: number;
}

interface ThreadResult {
  latencies: [string, number[]][];
  errors: string[];
  gaps: string[];
  stale: string[];
  deliveryMs: number[];
  undelivered: number;
  requests: number;
  multiPart: number;
}

// Opens the connections the thread's devices will poll over, with as many requests at once as
// its devices keep in flight, untimed. Devices keep their connections, so the run measures
// polling over them rather than a first round of TLS handshakes and a cold thread.
async function warmUp(accounts: Account[][]): Promise<void> {
  const loops = captureOnly ? 1 : 2;
  for (let round = 0; round < 3; round++) {
    await Promise.all(
      accounts.flatMap((sessions) =>
        sessions.flatMap((session) => Array.from({ length: loops }, () => rpc(session.token, "head", {}))),
      ),
    );
  }
}

// One thread's share: its accounts' devices from the common start until the deadline.
async function runThread(accounts: Account[][], first: number, startAt: () => Promise<number>): Promise<ThreadResult> {
  const states: AccountState[] = accounts.map((sessions) => ({
    account: sessions[0],
    sessions,
    published: new Map(),
    seen: new Map(),
    entities: Array.from({ length: entitiesPerAccount }, () => randomBytes(32).toString("hex")),
    newest: new Map(),
    metaEnds: [],
  }));
  await warmUp(accounts);
  const wait = (await startAt()) - Date.now();
  await sleep(wait);
  const deadline = performance.now() + durationMs;
  const runs: Promise<() => Promise<void>>[] = [];
  states.forEach((state, a) => {
    for (let d = 0; d < devicesPerAccount; d++) {
      const index = (first + a) * devicesPerAccount + d;
      // Spread the big uploads over the first minute (in the smoke run: over its first half).
      const firstUpload = (index / (accountCount * devicesPerAccount)) * (smoke ? durationMs / 2 : uploadMs);
      const phase = inPhase ? 0 : Math.random() * pollMs;
      runs.push(device(state, index, deadline, firstUpload, phase));
      if (!captureOnly) runs.push(metadataDevice(state, d, deadline, phase));
    }
  });
  const catchUps = await Promise.all(runs);
  await Promise.all(catchUps.map((catchUp) => catchUp()));
  const stale: string[] = [];
  for (const state of states) {
    state.metaEnds.forEach((held, slot) => {
      for (const [entity, revision] of state.newest) {
        if (held.get(entity) !== revision)
          stale.push(`device ${slot} holds ${entity.slice(0, 8)} at ${held.get(entity)}, newest ${revision}`);
      }
    });
  }
  // After the catch-up every event must have reached every other device. Events of the last
  // second reached them in the catch-up, after the polling stopped: their time says nothing.
  let undelivered = 0;
  states.forEach((state, a) => {
    for (const [id, { at, device: uploader }] of state.published) {
      const seenBy = state.seen.get(id) ?? new Map<number, number>();
      for (let d = 0; d < devicesPerAccount; d++) {
        const index = (first + a) * devicesPerAccount + d;
        if (index === uploader) continue;
        const when = seenBy.get(index);
        if (when === undefined) undelivered++;
        else if (at <= deadline - 1000) deliveryMs.push(Math.max(0, when - at));
      }
    }
  });
  closeClient();
  return {
    latencies: [...latencies],
    errors,
    gaps,
    stale,
    deliveryMs,
    undelivered,
    requests,
    multiPart: latencies.get("stage")?.length ?? 0,
  };
}

async function main(): Promise<void> {
  const accounts: Account[][] = [];
  for (let i = 0; i < accountCount; i++) {
    const sessions = [await signIn()];
    while (sessions.length < devicesPerAccount) sessions.push(await signIn(sessions[0].email));
    accounts.push(sessions);
  }
  closeClient();
  const stopper = setTimeout(() => {
    console.error("load: hard stop after 300 s");
    process.exit(1);
  }, hardStopMs);
  const started = performance.now();
  const per = Math.ceil(accountCount / threads);
  const results = await runThreads<ThreadData, ThreadResult>(import.meta.url, threads, (t) => ({
    accounts: accounts.slice(t * per, t * per + per),
    first: t * per,
  }));
  clearTimeout(stopper);

  latencies = new Map();
  let undelivered = 0;
  let total = 0;
  const stale: string[] = [];
  for (const r of results) {
    for (const [action, list] of r.latencies) for (const ms of list) record(action, ms);
    errors.push(...r.errors);
    gaps.push(...r.gaps);
    stale.push(...r.stale);
    deliveryMs.push(...r.deliveryMs);
    undelivered += r.undelivered;
    total += r.requests;
  }

  const rows: [string, number[]][] = [];
  const small: number[] = [];
  for (const [action, list] of [...latencies].sort()) {
    if (action !== "stage") small.push(...list);
    rows.push([action, list]);
  }
  const smallSorted = [...small].sort((x, y) => x - y);
  const delivery = [...deliveryMs].sort((x, y) => x - y);
  rows.push(["small actions (all but stage)", smallSorted], ["delivery to other devices", delivery]);
  const stage = [...(latencies.get("stage") ?? [])].sort((x, y) => x - y);
  console.log(
    `load: ${smoke ? "smoke, " : ""}${captureOnly ? "capture feed only, " : ""}${inPhase ? "in phase, " : ""}${accountCount * devicesPerAccount} devices, ${accountCount} accounts, ${threads} client threads, ${((performance.now() - started) / 1000).toFixed(1)} s, ${total} requests`,
  );
  console.log(latencyTable(rows));

  const problems: string[] = [];
  if (errors.length) problems.push(`${errors.length} errors, first: ${errors.slice(0, 3).join("; ")}`);
  if (gaps.length) problems.push(`${gaps.length} cursor gaps, first: ${gaps.slice(0, 3).join("; ")}`);
  if (stale.length)
    problems.push(`${stale.length} devices behind the newest metadata, first: ${stale.slice(0, 3).join("; ")}`);
  if (undelivered) problems.push(`${undelivered} events never reached a device of their account`);
  if (!stage.length) problems.push("no multi-part upload ran");
  if (!smoke) {
    const late = delivery.filter((ms) => ms > 1000).length;
    if (late) problems.push(`${late} deliveries took over 1 s`);
    const targets: [string, number, number][] = [
      ["small p50", percentile(smallSorted, 50), 5],
      ["small p95", percentile(smallSorted, 95), captureOnly ? 15 : 20],
      ["small p99", percentile(smallSorted, 99), captureOnly ? 50 : 60],
      ["stage p95", percentile(stage, 95), 150],
    ];
    for (const [name, value, limit] of targets)
      if (value > limit) problems.push(`${name} ${value.toFixed(1)} ms > ${limit} ms`);
  }
  verdict(problems);
}

loadEntry<ThreadData, ThreadResult>(main, ({ accounts, first }, startAt) => runThread(accounts, first, startAt));
