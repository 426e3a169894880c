// What the service acknowledged survives a crash of its database: writers keep publishing while
// PostgreSQL is killed and restarted, and afterwards every acknowledged event holds the cursor
// it was answered with, and each account's cursors follow one another.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { dirname, join } from "node:path";
import { after, test } from "node:test";
import { promisify } from "node:util";
import pg from "pg";
import { closeClient, ok, publish, randomDigest, signIn, uuid, type Account } from "./client.js";

const run = promisify(execFile);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
after(closeClient);

// The database as the test sees it, over a connection opened only for the query: an idle one
// would outlive the crash as an error of its pool.
async function query(text: string, values: unknown[] = []): Promise<pg.QueryResult> {
  const client = new pg.Client({ host: process.env.QN_CLOUD_PGHOST, user: "qn_admin", database: "postgres" });
  await client.connect();
  try {
    return await client.query(text, values);
  } finally {
    await client.end();
  }
}

// Kills every PostgreSQL process at once and starts the cluster again, as the cluster's owner
// (postgres when we are root, as the scripts start it).
async function crashDatabase(dataDir: string): Promise<void> {
  const pgCtl = [
    "/usr/lib/postgresql/15/bin/pg_ctl",
    "restart",
    "-m",
    "immediate",
    "-w",
    "-t",
    "60",
    "-D",
    dataDir,
    "-l",
    join(dirname(dataDir), "postgres.log"),
  ];
  const [file, ...args] = process.getuid?.() === 0 ? ["runuser", "-u", "postgres", "--", ...pgCtl] : pgCtl;
  await run(file, args);
}

test("40 writers lose no acknowledged event when the database is killed twice", { timeout: 120_000 }, async () => {
  const dataDir = (await query("show data_directory")).rows[0].data_directory as string;
  const accounts: Account[] = await Promise.all(Array.from({ length: 8 }, () => signIn()));
  const acknowledged = accounts.map(() => new Map<string, string>()); // event id → its cursor
  let writing = true;
  const writer = async (a: number) => {
    while (writing) {
      const id = uuid();
      try {
        acknowledged[a].set(id, (await publish(accounts[a].token, "sealed", {}, randomDigest(), id)).cursor);
      } catch {
        // Refused or cut off by the crash: not acknowledged, so it may be missing.
        await sleep(20);
      }
    }
  };
  const writers = Array.from({ length: 40 }, (_, i) => writer(i % accounts.length));
  for (let crash = 0; crash < 2; crash++) {
    await sleep(1500);
    await crashDatabase(dataDir);
  }
  await sleep(1500);
  writing = false;
  await Promise.all(writers);

  const lost: string[] = [];
  let total = 0;
  for (const [a, account] of accounts.entries()) {
    const { rows } = await query(
      "select e.id, e.cursor::text as cursor from qn.events e where e.owner = $1 order by e.cursor",
      [account.id],
    );
    assert.deepEqual(
      rows.map((r) => r.cursor),
      rows.map((_, i) => String(i + 1)),
      `account ${a}: cursors follow one another`,
    );
    assert.equal((await ok(account.token, "head", {})).cursor, String(rows.length));
    const stored = new Map(rows.map((r) => [r.id as string, r.cursor as string]));
    for (const [id, cursor] of acknowledged[a]) {
      if (stored.get(id) !== cursor)
        lost.push(`account ${a}: ${id} acknowledged at ${cursor}, stored at ${stored.get(id) ?? "none"}`);
    }
    total += acknowledged[a].size;
  }
  assert.ok(total > 1000, `only ${total} events were acknowledged`);
  assert.deepEqual(lost, [], `of ${total} acknowledged events`);
});
