// The schema ledger: each SQL file applies once, in name order and in its own transaction; a
// changed applied file stops the start; a database kept from before the ledger is adopted.
// Each case runs on a database of its own in the test cluster, never the service's.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, afterEach, beforeEach, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import pg from "pg";
import { MigrationRefused, migrate, readMigrations } from "../src/migrate.js";

const serviceDir = join(dirname(fileURLToPath(import.meta.url)), "..");
const sqlDir = join(serviceDir, "sql");
const pgHost = process.env.QN_CLOUD_PGHOST;
const admin = new pg.Pool({ host: pgHost, user: "qn_admin", database: "postgres", max: 1 });
after(() => admin.end());

let dbName = "";
let db: pg.Client;
let fixture = "";
beforeEach(async () => {
  dbName = `qn_migrate_${process.pid}_${Date.now()}`;
  await admin.query(`create database ${dbName}`);
  db = new pg.Client({ host: pgHost, user: "qn_admin", database: dbName });
  await db.connect();
  fixture = mkdtempSync(join(tmpdir(), "qn-migrations-"));
});
afterEach(async () => {
  await db.end();
  await admin.query(`drop database ${dbName} with (force)`);
  rmSync(fixture, { recursive: true, force: true });
});

const write = (name: string, sql: string) => writeFileSync(join(fixture, name), sql);
const ledger = async () => (await db.query("select name, sha256 from qn_ledger.applied order by name")).rows;
const marks = async () => (await db.query("select mark from marks order by seq")).rows.map((r) => r.mark as string);

describe("the ledger", () => {
  test("each file applies once, in name order; later starts apply only new files", async () => {
    // Inserts are not idempotent: a file run twice shows as a second mark.
    write("020_b.sql", "insert into marks (mark) values ('b');");
    write(
      "010_a.sql",
      "create table marks (seq serial primary key, mark text); insert into marks (mark) values ('a');",
    );
    write("notes.txt", "not a migration");
    assert.deepEqual(await migrate(db, fixture), ["010_a.sql", "020_b.sql"]);
    assert.deepEqual(await migrate(db, fixture), []);
    assert.deepEqual(await marks(), ["a", "b"]);

    write("030_c.sql", "insert into marks (mark) values ('c');");
    assert.deepEqual(await migrate(db, fixture), ["030_c.sql"]);
    assert.deepEqual(await marks(), ["a", "b", "c"]);
    assert.deepEqual(
      await ledger(),
      readMigrations(fixture).map((f) => ({ name: f.name, sha256: f.sha256 })),
    );
  });

  test("a changed applied file stops the start before anything applies", async () => {
    write("010_a.sql", "create table marks (seq serial primary key, mark text);");
    await migrate(db, fixture);
    write("010_a.sql", "create table marks (seq serial primary key, mark text, extra int);");
    write("020_b.sql", "insert into marks (mark) values ('b');");
    await assert.rejects(migrate(db, fixture), (error: unknown) => {
      assert.ok(error instanceof MigrationRefused);
      assert.match(error.message, /010_a\.sql/);
      assert.match(error.message, /an applied file never changes/);
      return true;
    });
    assert.deepEqual(await marks(), []);
    assert.deepEqual(
      (await ledger()).map((r) => r.name),
      ["010_a.sql"],
    );
  });

  test("a failing file leaves neither its changes nor its ledger row, and applies once mended", async () => {
    write("010_a.sql", "create table marks (seq serial primary key, mark text);");
    write("020_b.sql", "insert into marks (mark) values ('b'); select 1 / 0;");
    await assert.rejects(migrate(db, fixture), /020_b\.sql failed: division by zero/);
    assert.deepEqual(await marks(), []);
    assert.deepEqual(
      (await ledger()).map((r) => r.name),
      ["010_a.sql"],
    );

    write("020_b.sql", "insert into marks (mark) values ('b');");
    assert.deepEqual(await migrate(db, fixture), ["020_b.sql"]);
    assert.deepEqual(await marks(), ["b"]);
  });

  test("a database kept from before the ledger is adopted with its data", async () => {
    // As the service started before the ledger: every file run, nothing recorded.
    const names = readdirSync(sqlDir)
      .filter((f) => f.endsWith(".sql"))
      .sort();
    for (const name of names) await db.query(readFileSync(join(sqlDir, name), "utf8"));
    await db.query("insert into qn.feeds (owner, capture_cursor) values ('kept', 7)");

    assert.deepEqual(await migrate(db, sqlDir), names);
    assert.deepEqual(await migrate(db, sqlDir), []);
    assert.deepEqual(
      await ledger(),
      readMigrations(sqlDir).map((f) => ({ name: f.name, sha256: f.sha256 })),
    );
    const { rows } = await db.query("select capture_cursor::int as cursor from qn.feeds where owner = 'kept'");
    assert.deepEqual(rows, [{ cursor: 7 }]);
  });
});

// The service itself, started on a database whose ledger holds another hash of one of its files.
test("the service refuses to start on a database with a changed applied file", { timeout: 60_000 }, async () => {
  await migrate(db, sqlDir);
  await db.query("update qn_ledger.applied set sha256 = repeat('0', 64) where name = '020_common.sql'");
  const state = mkdtempSync(join(tmpdir(), "qn-migrations-state-"));
  let child: ReturnType<typeof spawn> | undefined;
  try {
    child = spawn(process.execPath, ["--import", "tsx", "src/main.ts"], {
      cwd: serviceDir,
      env: {
        ...process.env,
        QN_SERVICE_STATE: state,
        QN_SERVICE_TLS: join(state, "tls"),
        QN_SERVICE_PGHOST: pgHost,
        QN_SERVICE_PGDATABASE: dbName,
        QN_SERVICE_PORT: "0",
        QN_SERVICE_CONTROL_PORT: "0",
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout?.on("data", (d) => (output += d));
    child.stderr?.on("data", (d) => (output += d));
    const started = child;
    const code = await new Promise<number | null>((resolve) => started.on("exit", resolve));
    assert.equal(code, 1, output);
    assert.match(
      output,
      /start failed: MigrationRefused: the database was migrated with other contents of 020_common\.sql/,
    );
    assert.deepEqual(readdirSync(state), [], "no ready file");
  } finally {
    // A service that did start is stopped by its own pid.
    if (child && child.exitCode === null) child.kill("SIGTERM");
    rmSync(state, { recursive: true, force: true });
  }
});
