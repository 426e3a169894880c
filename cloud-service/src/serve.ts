// Helpers that the primary process and the workers share: settings, the log line, private
// files, and reading and writing HTTP bodies.
import { renameSync, writeFileSync } from "node:fs";
import type http from "node:http";
import type { FaultRule } from "./faults.js";
import type { Reply } from "./reply.js";

export function setting(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// The cluster's "postgres" database unless a test points a second service at one of its own.
export function databaseName(): string {
  return process.env.QN_SERVICE_PGDATABASE || "postgres";
}

export function log(message: string): void {
  process.stdout.write(`${new Date().toISOString()} ${message}\n`);
}

// Writes a file readable by its owner only, replacing it whole.
export function writePrivate(path: string, text: string): void {
  writeFileSync(`${path}.tmp`, text, { mode: 0o600 });
  renameSync(`${path}.tmp`, path);
}

// Reads a request body, at most `limit` bytes; null when it is longer.
export function readBody(req: http.IncomingMessage, limit: number): Promise<Buffer | null> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    let over = false;
    req.on("data", (chunk: Buffer) => {
      size += chunk.length;
      if (size > limit) over = true;
      else chunks.push(chunk);
    });
    req.on("end", () => resolve(over ? null : Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

export function sendReply(res: http.ServerResponse, reply: Reply, rule: FaultRule | undefined): void {
  if (rule?.close) {
    res.socket?.destroy();
    return;
  }
  const headers: Record<string, string | string[]> = {};
  for (const [name, value] of reply.headers) {
    const lower = name.toLowerCase();
    if (lower === "content-length" || lower === "transfer-encoding" || lower === "content-encoding") continue;
    const prev = headers[lower];
    headers[lower] = prev === undefined ? value : ([] as string[]).concat(prev, value);
  }
  headers["content-length"] = String(reply.body.length);
  res.writeHead(reply.status, headers);
  if (rule?.dropAfterBytes !== undefined && rule.dropAfterBytes < reply.body.length) {
    res.write(reply.body.subarray(0, rule.dropAfterBytes), () => res.socket?.destroy());
    return;
  }
  res.end(reply.body);
}
