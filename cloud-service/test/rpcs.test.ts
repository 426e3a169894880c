// The table of RPC functions (src/rpcs.ts) against the real database and gateway: the gateway
// admits exactly its functions, and api.call dispatches each of them and no other.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import pg from "pg";
import { rpcFunctions } from "../src/rpcs.js";
import { call, closeClient, signIn, type Account } from "./client.js";

const db = new pg.Pool({ host: process.env.QN_CLOUD_PGHOST, user: "qn_admin", database: "postgres", max: 1 });
let a: Account;
before(async () => {
  a = await signIn();
});
after(async () => {
  await db.end();
  closeClient();
});

const names = Object.keys(rpcFunctions).sort();

test("the database's RPC functions are the table's", async () => {
  const { rows } = await db.query(
    `select distinct p.proname as name from pg_proc p join pg_namespace n on n.oid = p.pronamespace
      where n.nspname = 'api' and p.proname like 'clipboard\\_%' order by 1`,
  );
  assert.deepEqual(
    rows.map((r) => r.name),
    names,
  );
});

test("api.call dispatches each function of the table and refuses any other", async () => {
  // Empty arguments and no claims: a dispatched function refuses them in its own words.
  const detail = async (fn: string): Promise<string | undefined> => {
    try {
      await db.query("select api.call($1, '{}'::jsonb, '{}', 0, null)", [fn]);
      return undefined;
    } catch (error) {
      return (error as { detail?: string }).detail;
    }
  };
  for (const fn of names) assert.notEqual(await detail(fn), "Unknown function", fn);
  for (const fn of ["clipboard_sync_v2", "reset_all", "call"]) assert.equal(await detail(fn), "Unknown function", fn);
});

test("the gateway admits the table's functions with their members and no other function", async () => {
  for (const fn of names) {
    const res = await call(a.token, fn, {});
    assert.equal(res.status, 400, `${fn}: ${res.body.toString()}`);
    assert.equal(
      JSON.parse(res.body.toString()).message,
      `The body must have exactly ${rpcFunctions[fn].params.join(", ")}`,
    );
  }
  // Functions of the api schema that only the service itself calls.
  for (const fn of ["reset_all", "set_quota", "call", "clipboard_sync_v2"]) {
    const res = await call(a.token, fn, {});
    assert.equal(res.status, 404, `${fn}: ${res.body.toString()}`);
  }
});
