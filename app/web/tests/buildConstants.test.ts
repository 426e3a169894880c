// @vitest-environment node
// The page's labels come from the same values as the program's: the page module against the
// constants file, and every configured build's C++ header against the file its page build reads.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import * as page from "virtual:build-constants";
import { readPageConstants } from "../vite.config";

const root = fileURLToPath(new URL("../../../", import.meta.url));
const cppNames: Record<string, string> = {
  requestLabel: "kRequestLabel",
  rpcKeyLabel: "kRpcKeyLabel",
  pairingContextLabel: "kPairingContextLabel",
  joinLabel: "kJoinLabel",
  vaultText: "kVaultText",
  vaultPurpose: "kVaultPurpose",
};

function headerValues(file: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const m of readFileSync(file, "utf8").matchAll(
    /inline constexpr std::string_view (\w+) = "((?:[^"\\]|\\.)*)";/g,
  ))
    out[m[1]] = m[2].replace(/\\(.)/g, "$1");
  return out;
}

const builds = existsSync(`${root}build`)
  ? readdirSync(`${root}build`)
      .map((name) => `${root}build/${name}/generated/build_constants`)
      .filter((dir) => existsSync(`${dir}/build-constants.json`) && existsSync(`${dir}/quill_nest/build_constants.hpp`))
  : [];

describe("the build constants", () => {
  it("gives the page the constants file's labels", () => {
    const file = readPageConstants();
    expect({ ...page }).toEqual(file);
    expect(page.pairingContextLabel).toHaveLength(26);
    expect(page.joinLabel).toHaveLength(7);
  });

  it.skipIf(builds.length === 0).each(builds)("agrees with the C++ header of %s", (dir) => {
    const forPage = readPageConstants(`${dir}/build-constants.json`);
    const header = headerValues(`${dir}/quill_nest/build_constants.hpp`);
    for (const [key, name] of Object.entries(cppNames)) expect([key, forPage[key]]).toEqual([key, header[name]]);
  });
});
