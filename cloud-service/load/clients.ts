// Saturation run against the development service (inside scripts/with-cloud-service.sh): many
// clients, each sending its next small action the moment the last one is answered, for 60 s.
// Each client is a device of one of the accounts (5 devices an account) and goes round
// "recent", "pull", a metadata pull and a heartbeat, with a 1 KiB publish every fourth round;
// every commit is durable. Reports latencies per action, fails on any error, and checks the
// target for all actions together.
//   npm run load:clients                  200 clients, 60 s, p95 ≤ 50 ms
//   npm run load:clients -- --clients 40 --seconds 10   another size (targets still checked)
//   npm run load:clients -- --threads 4   client threads (8 unless given)
import { randomBytes } from "node:crypto";
import { call, closeClient, rpc, signIn, type Account, uuid } from "../test/client.js";
import { latencyTable, loadEntry, percentile, runThreads, verdict } from "./common.js";

function option(name: string, fallback: number): number {
  const at = process.argv.indexOf(name);
  if (at < 0) return fallback;
  const value = Number(process.argv[at + 1]);
  if (!Number.isInteger(value) || value <= 0) throw new Error(`${name} needs a positive whole number`);
  return value;
}

const clients = option("--clients", 200);
const durationMs = option("--seconds", 60) * 1000;
const devicesPerAccount = 5;
const publishEvery = 4;
// Client threads, so that the clients' own work does not queue the requests they time: at
// 8,000 requests a second four threads were busy most of the time.
const threads = Math.min(option("--threads", 8), clients);
const targetP95 = 50;

interface ThreadResult {
  latencies: [string, number[]][];
  errors: string[];
  requests: number;
}

async function runThread(sessions: Account[][], startAt: () => Promise<number>): Promise<ThreadResult> {
  const latencies = new Map<string, number[]>();
  const errors: string[] = [];
  let requests = 0;
  const timed = async (action: string, send: () => ReturnType<typeof rpc>): Promise<Record<string, unknown> | null> => {
    const started = performance.now();
    try {
      const res = await send();
      const ms = performance.now() - started;
      requests++;
      let list = latencies.get(action);
      if (!list) latencies.set(action, (list = []));
      list.push(ms);
      if (res.status === 200) return res.json();
      errors.push(`${action}: HTTP ${res.status} ${res.body.toString().slice(0, 120)}`);
    } catch (error) {
      errors.push(`${action}: ${error instanceof Error ? error.message : String(error)}`);
    }
    return null;
  };
  const client = async (account: Account, session: Account, deadline: number): Promise<void> => {
    let head = "0";
    let after = "0";
    let originAfter = "0";
    let metaAfter = "0";
    const device = uuid();
    for (let round = 0; performance.now() < deadline; round++) {
      const recent = await timed("recent", () => rpc(account.token, "recent", { after: head }));
      if (recent) head = recent.head as string;
      const pull = await timed("pull", () => rpc(account.token, "pull", { after, originAfter }));
      if (pull) {
        after = pull.through as string;
        originAfter = pull.originThrough as string;
      }
      const meta = await timed("metadata-pull", () =>
        call(session.token, "clipboard_metadata_v1", { p_action: "pull", p_data: { after: metaAfter } }),
      );
      const changes = (meta?.changes ?? []) as { cursor: string }[];
      if (changes.length) metaAfter = changes[changes.length - 1].cursor;
      await timed("heartbeat", () => call(session.token, "clipboard_devices_v2", { p_profile: null }));
      if (round % publishEvery === 0) {
        const data = {
          id: uuid(),
          device,
          parts: 1,
          part: 0,
          data: randomBytes(512).toString("hex"),
          digest: randomBytes(32).toString("hex"),
          historyOnly: false,
        };
        await timed("publish", () => rpc(account.token, "publish", data));
      }
    }
  };
  // Every client's connection is open before the clock starts.
  await Promise.all(sessions.flat().map((s) => rpc(s.token, "head", {})));
  const wait = (await startAt()) - Date.now();
  if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  const deadline = performance.now() + durationMs;
  await Promise.all(sessions.flatMap((group) => group.map((session) => client(group[0], session, deadline))));
  closeClient();
  return { latencies: [...latencies], errors, requests };
}

async function main(): Promise<void> {
  const sessions: Account[][] = [];
  for (let made = 0; made < clients;) {
    const group = [await signIn()];
    made++;
    while (group.length < devicesPerAccount && made < clients) {
      group.push(await signIn(group[0].email));
      made++;
    }
    sessions.push(group);
  }
  closeClient();
  const started = performance.now();
  const results = await runThreads<Account[][], ThreadResult>(import.meta.url, threads, (t) =>
    sessions.filter((_, i) => i % threads === t),
  );

  const latencies = new Map<string, number[]>();
  const errors: string[] = [];
  let requests = 0;
  for (const r of results) {
    for (const [action, list] of r.latencies) latencies.set(action, [...(latencies.get(action) ?? []), ...list]);
    errors.push(...r.errors);
    requests += r.requests;
  }
  const all = [...latencies.values()].flat().sort((x, y) => x - y);
  const seconds = (performance.now() - started) / 1000;
  console.log(
    `load: ${clients} clients without pause, ${durationMs / 1000} s, ${requests} requests (${Math.round(requests / (durationMs / 1000))} a second), ${seconds.toFixed(1)} s in all`,
  );
  console.log(latencyTable([...[...latencies].sort(), ["all actions", all]]));
  const problems: string[] = [];
  if (errors.length) problems.push(`${errors.length} errors, first: ${errors.slice(0, 3).join("; ")}`);
  const p95 = percentile(all, 95);
  if (p95 > targetP95) problems.push(`p95 ${p95.toFixed(1)} ms > ${targetP95} ms`);
  verdict(problems);
}

loadEntry<Account[][], ThreadResult>(main, runThread);
