// Stands in for the development service's HTTP client under the phone simulator: its pairing
// requests go to the in-memory service of the test instead of a running one.
import type { FakePairingService } from "./fakeService";

/* eslint-disable @typescript-eslint/no-explicit-any */
export type Json = any;

let target: FakePairingService | null = null;

export function routeSimulatorTo(service: FakePairingService): void {
  target = service;
}

export interface Response {
  status: number;
  headers: Record<string, string>;
  body: Buffer;
  json(): Json;
}

export async function request(method: string, path: string, options: { body?: string } = {}): Promise<Response> {
  if (!target || method !== "POST" || path !== "/neondb/rest/v1/rpc/clipboard_pairing_v2")
    throw new Error(`no fake for ${method} ${path}`);
  const { status, body } = target.rpc(JSON.parse(options.body ?? "{}"));
  const text = JSON.stringify(body);
  return {
    status,
    headers: { "content-type": "application/json" },
    body: Buffer.from(text),
    json: () => JSON.parse(text),
  };
}
