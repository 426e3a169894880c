// The database's schema: the SQL files of one directory, each applied once, in name order, in a
// transaction of its own together with its row in the ledger qn_ledger.applied (file name and
// SHA-256 of its bytes). A file that fails leaves neither its changes nor its row, so the next
// start tries it again. A file that has changed since it was applied stops the start: what it
// changed would never reach this database, so the change belongs in a new file.
//
// A database kept from before the ledger has no ledger and every file it knew applied. Those
// files ran again at every start then, so they are written to run again: they run once more
// here, as at any start of then, and from there on the ledger holds them.
//
// One service migrates at a time: an advisory lock on the connection serialises starts that
// share a database.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import type pg from "pg";

export interface MigrationFile {
  name: string;
  sql: string;
  sha256: string;
}

// Why a start was refused; its message is the sentence the service log shows.
export class MigrationRefused extends Error {
  constructor(message: string) {
    super(message);
    this.name = "MigrationRefused";
  }
}

const lockKey = 7301;

export function readMigrations(dir: string): MigrationFile[] {
  return readdirSync(dir)
    .filter((f) => f.endsWith(".sql"))
    .sort()
    .map((name) => {
      const bytes = readFileSync(join(dir, name));
      return { name, sql: bytes.toString("utf8"), sha256: createHash("sha256").update(bytes).digest("hex") };
    });
}

// Applies what the ledger does not hold yet and returns the names applied, in order. Rejects
// with MigrationRefused, before applying anything, when an applied file has changed.
export async function migrate(client: pg.ClientBase, dir: string): Promise<string[]> {
  const files = readMigrations(dir);
  await client.query("select pg_advisory_lock($1)", [lockKey]);
  try {
    await client.query(
      `create schema if not exists qn_ledger;
       create table if not exists qn_ledger.applied (
         name text primary key,
         sha256 text not null,
         applied_at timestamptz not null default now()
       )`,
    );
    const { rows } = await client.query<{ name: string; sha256: string }>("select name, sha256 from qn_ledger.applied");
    const applied = new Map(rows.map((r) => [r.name, r.sha256]));
    const changed = files.filter((f) => applied.has(f.name) && applied.get(f.name) !== f.sha256);
    if (changed.length > 0) {
      const list = changed.map((f) => `${f.name} (applied ${applied.get(f.name)}, now ${f.sha256})`).join(", ");
      throw new MigrationRefused(
        `the database was migrated with other contents of ${list}; an applied file never changes: ` +
          "restore it and put the change in a new file, or start from a new database",
      );
    }
    const done: string[] = [];
    for (const file of files.filter((f) => !applied.has(f.name))) {
      await client.query("begin");
      try {
        await client.query(file.sql);
        await client.query("insert into qn_ledger.applied (name, sha256) values ($1, $2)", [file.name, file.sha256]);
        await client.query("commit");
      } catch (error) {
        await client.query("rollback").catch(() => undefined);
        const reason = error instanceof Error ? error.message : String(error);
        throw new Error(`migration ${file.name} failed: ${reason}`, { cause: error });
      }
      done.push(file.name);
    }
    return done;
  } finally {
    await client.query("select pg_advisory_unlock($1)", [lockKey]).catch(() => undefined);
  }
}
