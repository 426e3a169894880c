// Load run against the development service (inside scripts/with-cloud-service.sh):
// 60 devices of 12 accounts; each device asks "recent" and "pull" every 500 ms, publishes 2 KiB
// every 2 s and uploads 3 × 512 KiB once a minute, for 120 s. Reports latencies per action and
// checks that every reader sees consecutive cursors and every event reaches the account's
// other devices within 1 s.
//   npm run load              the full run, with the latency targets
//   npm run load -- --smoke   10 s, correctness only (the test command runs this)
import { randomBytes } from "node:crypto";
import { closeClient, rpc, signIn, uuid, type Account } from "../test/client.js";

const smoke = process.argv.includes("--smoke");
const durationMs = smoke ? 10_000 : 120_000;
const accountCount = smoke ? 4 : 12;
const devicesPerAccount = 5;
const pollMs = 500;
const publishMs = 2000;
const uploadMs = 60_000;
const partChars = 524288;
const requestCap = 200_000; // a runaway loop stops here rather than flooding the machine
const hardStopMs = 300_000;

const latencies = new Map<string, number[]>();
const errors: string[] = [];
let requests = 0;

function record(action: string, ms: number): void {
  let list = latencies.get(action);
  if (!list) latencies.set(action, (list = []));
  list.push(ms);
}

async function call(account: Account, action: string, data: unknown): Promise<Record<string, unknown> | null> {
  if (++requests > requestCap) throw new Error("request cap reached");
  const started = performance.now();
  try {
    const res = await rpc(account.token, action, data);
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

async function device(state: AccountState, index: number, deadline: number, firstUploadAt: number): Promise<void> {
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

  while (performance.now() < deadline) {
    const tick = performance.now();
    const recent = await call(state.account, "recent", { after: recentHead });
    if (recent) {
      for (const e of recent.events as { id: string }[]) seen(state, index, e.id);
      recentHead = recent.head as string;
    }
    // Page through the feed until caught up; the cursors must follow one another.
    for (;;) {
      const pull = await call(state.account, "pull", { after: pullAfter, originAfter });
      if (!pull) break;
      let expected = BigInt(pullAfter) + 1n;
      for (const e of pull.events as { id: string; cursor: string }[]) {
        if (BigInt(e.cursor) !== expected) gaps.push(`device ${index}: cursor ${e.cursor} after ${expected - 1n}`);
        expected = BigInt(e.cursor) + 1n;
        seen(state, index, e.id);
      }
      pullAfter = pull.through as string;
      originAfter = pull.originThrough as string;
      if ((pull.scanned as number) < 20) break;
    }
    if (performance.now() >= nextPublish) {
      nextPublish += publishMs;
      await upload([randomBytes(1024).toString("hex")]);
    }
    if (performance.now() >= nextUpload) {
      nextUpload += uploadMs;
      await upload([0, 1, 2].map(() => randomBytes(partChars / 2).toString("hex")));
    }
    const wait = pollMs - (performance.now() - tick);
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
}

function percentile(sorted: number[], p: number): number {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function main(): Promise<void> {
  const accounts: AccountState[] = [];
  for (let i = 0; i < accountCount; i++) {
    accounts.push({ account: await signIn(), published: new Map(), seen: new Map() });
  }
  const started = performance.now();
  const deadline = started + durationMs;
  const stopper = setTimeout(() => {
    console.error("load: hard stop after 300 s");
    process.exit(1);
  }, hardStopMs);
  const runs: Promise<void>[] = [];
  accounts.forEach((state, a) => {
    for (let d = 0; d < devicesPerAccount; d++) {
      // Spread the big uploads over the first minute (in the smoke run: over its first half).
      const firstUpload = ((a * devicesPerAccount + d) / (accountCount * devicesPerAccount)) * (smoke ? durationMs / 2 : uploadMs);
      runs.push(device(state, a * devicesPerAccount + d, deadline, firstUpload));
    }
  });
  await Promise.all(runs);
  // Readers keep polling until the end; an event committed in the last moments may still be
  // on its way, so only events committed at least 1 s before the end count for delivery.
  let undelivered = 0;
  for (const state of accounts) {
    for (const [id, { at, device: uploader }] of state.published) {
      const seenBy = state.seen.get(id) ?? new Map<number, number>();
      if (at > deadline - 1000) continue;
      for (let d = 0; d < devicesPerAccount; d++) {
        const index = accounts.indexOf(state) * devicesPerAccount + d;
        if (index === uploader) continue;
        const when = seenBy.get(index);
        if (when === undefined) undelivered++;
        else deliveryMs.push(Math.max(0, when - at));
      }
    }
  }
  clearTimeout(stopper);
  closeClient();

  const rows: string[] = ["| action | count | p50 ms | p95 ms | p99 ms | max ms |", "|---|---|---|---|---|---|"];
  const small: number[] = [];
  for (const [action, list] of [...latencies].sort()) {
    const sorted = [...list].sort((x, y) => x - y);
    if (action !== "stage") small.push(...list);
    rows.push(`| ${action} | ${sorted.length} | ${percentile(sorted, 50).toFixed(1)} | ${percentile(sorted, 95).toFixed(1)} | ${percentile(sorted, 99).toFixed(1)} | ${sorted[sorted.length - 1].toFixed(1)} |`);
  }
  small.sort((x, y) => x - y);
  deliveryMs.sort((x, y) => x - y);
  const stage = [...(latencies.get("stage") ?? [])].sort((x, y) => x - y);
  rows.push(`| small actions | ${small.length} | ${percentile(small, 50).toFixed(1)} | ${percentile(small, 95).toFixed(1)} | ${percentile(small, 99).toFixed(1)} | ${small[small.length - 1]?.toFixed(1)} |`);
  rows.push(`| delivery to other devices | ${deliveryMs.length} | ${percentile(deliveryMs, 50).toFixed(1)} | ${percentile(deliveryMs, 95).toFixed(1)} | ${percentile(deliveryMs, 99).toFixed(1)} | ${deliveryMs[deliveryMs.length - 1]?.toFixed(1)} |`);
  console.log(`load: ${smoke ? "smoke " : ""}${accountCount * devicesPerAccount} devices, ${accountCount} accounts, ${((performance.now() - started) / 1000).toFixed(1)} s, ${requests} requests`);
  console.log(rows.join("\n"));

  const problems: string[] = [];
  if (errors.length) problems.push(`${errors.length} errors, first: ${errors.slice(0, 3).join("; ")}`);
  if (gaps.length) problems.push(`${gaps.length} cursor gaps, first: ${gaps.slice(0, 3).join("; ")}`);
  if (undelivered) problems.push(`${undelivered} events never reached a device of their account`);
  if (!stage.length) problems.push("no multi-part upload ran");
  if (!smoke) {
    const late = deliveryMs.filter((ms) => ms > 1000).length;
    if (late) problems.push(`${late} deliveries took over 1 s`);
    const targets: [string, number, number][] = [
      ["small p50", percentile(small, 50), 5],
      ["small p95", percentile(small, 95), 15],
      ["small p99", percentile(small, 99), 50],
      ["stage p95", percentile(stage, 95), 150],
    ];
    for (const [name, value, limit] of targets) if (value > limit) problems.push(`${name} ${value.toFixed(1)} ms > ${limit} ms`);
  }
  if (problems.length) {
    console.log(`load: FAILED\n  ${problems.join("\n  ")}`);
    process.exit(1);
  }
  console.log("load: passed");
}

main().catch((error) => {
  console.error(`load: ${error instanceof Error ? error.stack : String(error)}`);
  process.exit(1);
});
