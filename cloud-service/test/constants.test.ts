// The build constants the service checks at start before signing requests can use them.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { buildConstants, constantsFile } from "../src/constants.js";

test("labels that would need escaping in the canonical text stop the service", () => {
  const good = JSON.parse(readFileSync(constantsFile, "utf8"));
  assert.equal(buildConstants().requestLabel, good.requestLabel);
  const dir = mkdtempSync(join(tmpdir(), "qn-constants-"));
  try {
    const cases: [string, Record<string, unknown>][] = [
      ["a quote", { requestLabel: 'label"26' }],
      ["a backslash", { rpcKeyLabel: "label\\x" }],
      ["a non-ASCII letter", { environmentId: "envé" }],
      ["a control character", { joinLabel: "qn\tjoin" }],
      ["empty", { pairingContextLabel: "" }],
      ["missing", { requestLabel: undefined }],
    ];
    for (const [name, change] of cases) {
      const file = join(dir, "constants.json");
      writeFileSync(file, JSON.stringify({ ...good, ...change }));
      assert.throws(() => buildConstants(file), /must be printable ASCII/, name);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
