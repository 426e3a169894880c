// A reply before it is written: handlers build one, fault rules may rewrite it, the request
// log reads it, and only then does it reach the socket.
export interface Reply {
  status: number;
  headers: [string, string][];
  body: Buffer;
}

export function jsonReply(status: number, value: unknown, headers: [string, string][] = []): Reply {
  return {
    status,
    headers: [["content-type", "application/json"], ...headers],
    body: Buffer.from(JSON.stringify(value)),
  };
}

export function errorReply(status: number, code: string, message: string, headers: [string, string][] = []): Reply {
  return jsonReply(status, { code, message }, headers);
}

export function header(reply: Reply, name: string): string | undefined {
  const lower = name.toLowerCase();
  return reply.headers.find(([n]) => n.toLowerCase() === lower)?.[1];
}
