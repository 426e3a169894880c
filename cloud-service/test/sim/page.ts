// Plays the desktop page's half of a pairing for tests of the program's back end: it makes the
// session keys, signs each request and hands it back for the back end's "cloud_pair_request"
// to send, keeps the replies as its state, checks the phone's hello and seals or opens the key
// of the pairing channel. JSON lines on stdin, one answer line per command on stdout
// (`node --import tsx test/sim/page.ts` inside scripts/with-cloud-service.sh). Commands:
//   {"cmd":"begin","context":{deviceId,environment,hasKey,ownerId}}   the back end's pairing context;
//        answers the session's id, token, signing secret and QR payload
//   {"cmd":"sign","path","extra"?,"envelopeKey"?}   a signed request of the desktop's side
//        (the body of "/pair/create" is the session's own; others {"id","side":"desktop",…extra});
//        "envelopeKey" (base64url) adds the key sealed for the channel as "envelope".
//        Answers {"args":{path,raw,time,nonce,signature,requestKey}} for cloud_pair_request
//   {"cmd":"reply","body"}      a reply the back end answered; a newer revision becomes the state
//   {"cmd":"hello"}             whether the phone's hello proves the QR secret
//   {"cmd":"receive"}           opens the key sealed for this side and checks it against the vault
//   {"cmd":"clock","offsetMs"}  the page's clock against the real one
// Every "sign" also takes the switches "tamperRaw", "timeOffsetMs", "reuseNonce".
// Answers carry "ok"; {"ok":false,"error":TEXT} when a command cannot run.
import { randomBytes } from "node:crypto";
import { createInterface } from "node:readline";
import type { Json } from "../client.js";
import { b64url, canonical, constants, DesktopSim, mac } from "./pairing.js";

let page: DesktopSim | null = null;
let offsetMs = 0;
let lastNonce: string | undefined;

function current(): DesktopSim {
  if (!page) throw new Error("no pairing session: begin first");
  return page;
}

function sign(cmd: Json): Json {
  const p = current();
  const path = String(cmd.path);
  const body: Json = path === "/pair/create" ? p.createBody() : { id: p.id, side: "desktop", ...(cmd.extra ?? {}) };
  if (typeof cmd.envelopeKey === "string") body.envelope = p.keyEnvelope(Buffer.from(cmd.envelopeKey, "base64url"));
  const raw = JSON.stringify(body);
  const time = p.now() + (typeof cmd.timeOffsetMs === "number" ? cmd.timeOffsetMs : 0);
  const nonce = cmd.reuseNonce === true && lastNonce ? lastNonce : b64url(randomBytes(32));
  lastNonce = nonce;
  const signature = mac(p.key, canonical(p.c.requestLabel, p.c.environmentId, path, time, nonce, raw));
  return {
    ok: true,
    args: {
      path,
      raw: cmd.tamperRaw ? raw.replace(/}$/, ',"x":1}') : raw,
      time,
      nonce,
      signature,
      requestKey: b64url(p.key),
    },
  };
}

function run(cmd: Json): Json {
  switch (cmd.cmd) {
    case "begin": {
      const context = cmd.context ?? {};
      // The page pairs only within the deployment it belongs to.
      if (context.environment !== constants().environmentId) throw new Error("the context names another environment");
      page = new DesktopSim(
        { token: "", ownerId: context.ownerId ?? null, recoveryKey: context.hasKey ? Buffer.alloc(32) : null },
        String(context.deviceId),
      );
      page.now = () => Date.now() + offsetMs;
      return { ok: true, id: page.id, token: page.token, signingSecret: b64url(page.signingSecret), qr: page.qr() };
    }
    case "sign":
      return sign(cmd);
    case "reply": {
      const p = current();
      const body = cmd.body ?? {};
      if ((body.revision ?? 0) >= (p.state.revision ?? 0)) p.state = body;
      return { ok: true, state: p.state.state ?? null, qr: p.state.expiresAt !== undefined ? p.qr() : null };
    }
    case "hello": {
      const p = current();
      return { ok: true, valid: typeof p.state.hello === "string" && p.state.hello === p.helloProof() };
    }
    case "receive":
      return { ok: true, key: b64url(current().receive()) };
    case "clock":
      offsetMs = Number(cmd.offsetMs ?? 0);
      return { ok: true };
    default:
      throw new Error(`unknown command ${JSON.stringify(cmd.cmd)}`);
  }
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let answer: Json;
  try {
    answer = run(JSON.parse(line));
  } catch (error) {
    answer = { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
  process.stdout.write(`${JSON.stringify(answer)}\n`);
}
