// Drives a simulated phone by JSON lines on stdin, one answer line per command on stdout, for
// tests of the program's pairing against the development service (run inside
// scripts/with-cloud-service.sh: `node --import tsx test/sim/cli.ts`). Commands:
//   {"cmd":"identity","kind":"anonymous"}                 a phone without an account
//   {"cmd":"identity","kind":"account","email"?,"recoveryKey"?,"hasKey"?,"vault"?}
//        signs in by the control API's code; with a recovery key (base64url, made when absent)
//        it stores the vault check unless "vault" is false; "hasKey" false: signed in, no key
//   {"cmd":"scan","qr":TEXT}                              the desktop's QR payload
//   {"cmd":"join","wrongProof"?}                         /pair/join
//   {"cmd":"hello","wrong"?}                             /pair/hello with the proof of the QR secret
//   {"cmd":"state"} {"cmd":"confirm"} {"cmd":"finish"} {"cmd":"cancel"} {"cmd":"select","source"}
//   {"cmd":"key","wrong"?}                               /pair/key with this phone's recovery key
//        sealed for the channel ("wrong": a random key instead)
//   {"cmd":"receive"}                                    opens the desktop's key; answers it
//   {"cmd":"grant","channel","action","data","wrongToken"?}   a request under a received grant
//   {"cmd":"clock","offsetMs"}                           the phone's clock against the real one
// Every request command also takes the switches "tamperRaw", "timeOffsetMs", "reuseNonce".
// Answers: {"ok":true,"status":N,"body":{…}} for requests, {"ok":true,…} for the others,
// {"ok":false,"error":TEXT} when a command cannot run.
import { randomBytes, randomUUID } from "node:crypto";
import { createInterface } from "node:readline";
import { authGet, closeClient, ok, signIn, type Json } from "../client.js";
import { b64url, constants, PhoneSim, vaultCheck, type Identity, type Switches } from "./pairing.js";

const c = constants();
let phone = new PhoneSim({ token: "", ownerId: null, recoveryKey: null }, randomUUID());
let lastNonce: string | undefined;
let offsetMs = 0;

function switches(cmd: Json): Switches {
  return {
    tamperRaw: cmd.tamperRaw === true,
    timeOffsetMs: typeof cmd.timeOffsetMs === "number" ? cmd.timeOffsetMs : undefined,
    nonce: cmd.reuseNonce === true ? lastNonce : undefined,
  };
}

async function identity(cmd: Json): Promise<Identity> {
  if (cmd.kind === "anonymous")
    return { token: (await authGet("token/anonymous")).json().token, ownerId: null, recoveryKey: null };
  if (cmd.kind !== "account") throw new Error('kind must be "anonymous" or "account"');
  const account = await signIn(typeof cmd.email === "string" ? cmd.email : undefined);
  const recoveryKey = typeof cmd.recoveryKey === "string" ? Buffer.from(cmd.recoveryKey, "base64url") : randomBytes(32);
  if (cmd.vault !== false) await ok(account.token, "vault", { check: vaultCheck(c, account.id, recoveryKey) });
  return { token: account.token, ownerId: account.id, recoveryKey: cmd.hasKey === false ? null : recoveryKey };
}

async function run(cmd: Json): Promise<Json> {
  const signed = async (path: string, body: Json) => {
    const res = await phone.send(path, body, switches(cmd));
    lastNonce = res.nonce;
    if (res.status === 200 && res.body.revision !== undefined && res.body.revision >= (phone.state.revision ?? 0))
      phone.state = res.body;
    return { ok: true, status: res.status, body: res.body };
  };
  const base = () => ({ id: phone.id, side: "phone" });
  switch (cmd.cmd) {
    case "identity": {
      phone = new PhoneSim(await identity(cmd), randomUUID());
      phone.now = () => Date.now() + offsetMs;
      const i = phone.identity;
      return {
        ok: true,
        deviceId: phone.deviceId,
        ownerId: i.ownerId,
        recoveryKey: i.recoveryKey ? b64url(i.recoveryKey) : null,
      };
    }
    case "scan":
      phone.scan(String(cmd.qr));
      return { ok: true, id: phone.id };
    case "join":
      return signed("/pair/join", phone.joinBody(cmd.wrongProof ? randomBytes(32) : undefined));
    case "hello":
      return signed("/pair/hello", { ...base(), hello: cmd.wrong ? b64url(randomBytes(32)) : phone.helloProof() });
    case "state":
    case "confirm":
    case "finish":
    case "cancel":
      return signed(`/pair/${cmd.cmd}`, base());
    case "select":
      return signed("/pair/select", { ...base(), source: cmd.source });
    case "key": {
      const key = cmd.wrong ? randomBytes(32) : phone.identity.recoveryKey;
      if (!key) throw new Error("this phone holds no recovery key");
      return signed("/pair/key", { ...base(), envelope: phone.keyEnvelope(key) });
    }
    case "receive":
      return { ok: true, key: b64url(phone.receive()) };
    case "grant": {
      const res = await phone.grant(String(cmd.channel), String(cmd.action), cmd.data ?? null, {
        ...switches(cmd),
        token: cmd.wrongToken ? b64url(randomBytes(32)) : undefined,
      });
      lastNonce = res.nonce;
      return { ok: true, status: res.status, body: res.body };
    }
    case "clock":
      offsetMs = Number(cmd.offsetMs ?? 0);
      phone.now = () => Date.now() + offsetMs;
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
    answer = await run(JSON.parse(line));
  } catch (error) {
    answer = { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
  process.stdout.write(`${JSON.stringify(answer)}\n`);
}
closeClient();
