// The build constants shared with the program (config/build-constants.json): the labels and
// environment that signed pairing requests carry. They go into the canonical text unescaped,
// hence printable ASCII without quotes or backslashes; anything else stops the service at start.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const constantsFile = join(
  dirname(fileURLToPath(import.meta.url)),
  "..",
  "..",
  "config",
  "build-constants.json",
);

export function buildConstants(path = constantsFile): Record<string, string> {
  const value: unknown = JSON.parse(readFileSync(path, "utf8"));
  if (value === null || typeof value !== "object" || Array.isArray(value))
    throw new Error(`${path} is not a JSON object`);
  const constants = value as Record<string, unknown>;
  for (const name of ["environmentId", "requestLabel", "rpcKeyLabel", "pairingContextLabel", "joinLabel"]) {
    const text = constants[name];
    if (typeof text !== "string" || !/^[\x20-\x7e]+$/.test(text) || /["\\]/.test(text)) {
      throw new Error(`${path}: ${name} must be printable ASCII without quotes or backslashes`);
    }
  }
  return constants as Record<string, string>;
}
