// Test vectors of the page's pairing cryptography, computed independently with node:crypto from
// fixed inputs. Run `node scripts/pairing-vectors.mjs > tests/pairing/vectors.json` after a change
// of the protocol or of the build constants.
import { createCipheriv, createECDH, createHash, createHmac, hkdfSync } from "node:crypto";
import { readFileSync } from "node:fs";

const c = JSON.parse(readFileSync(new URL("../../../config/build-constants.json", import.meta.url), "utf8"));
const sha = (text) => createHash("sha256").update(text).digest();
const hex = (bytes) => createHash("sha256").update(bytes).digest("hex");
const b64 = (bytes) => Buffer.from(bytes).toString("base64url");
const hmac = (key, text) => createHmac("sha256", key).update(text, "utf8").digest();

// The fixed random source: block i is SHA-256("random i"); a session draws id, token, bootstrap.
const block = (i) => sha(`random ${i}`);
const now = 1767225600000;
const lifetime = 300000;

function pair(name) {
  const ecdh = createECDH("prime256v1");
  ecdh.setPrivateKey(sha(name));
  const point = ecdh.getPublicKey();
  return {
    ecdh,
    point,
    jwk: { kty: "EC", crv: "P-256", d: b64(sha(name)), x: b64(point.subarray(1, 33)), y: b64(point.subarray(33)) },
  };
}

const signing = pair("signing key");
const desktop = pair("desktop exchange");
const phone = pair("phone exchange");
const id = b64(block(0));
const token = b64(block(1));
const bootstrap = block(2);
const expiresAt = now + lifetime;

const requestKey = sha(Buffer.concat([Buffer.from(c.rpcKeyLabel, "ascii"), Buffer.from([0]), sha("signing key")]));
const raw = JSON.stringify({ id, side: "desktop" });
const nonce = b64(sha("nonce"));
const canonical = JSON.stringify([
  c.requestLabel,
  c.environmentId,
  "/pair/state",
  now,
  nonce,
  hex(Buffer.from(raw, "utf8")),
]);
const joinProof = hmac(bootstrap, c.joinLabel);

// A phone on account A without a key, the desktop ready on A with its key: a hand-over; the
// decision leaves targetOwnerId out, so it is written as null.
const decision = {
  kind: "permanent-key",
  source: "desktop",
  target: "phone",
  ownerId: "owner-A",
  sourceDeviceId: "11111111-1111-4111-8111-111111111111",
  targetDeviceId: "22222222-2222-4222-8222-222222222222",
};
const state = { expiresAt, phone: { publicKey: b64(phone.point) }, decision };
const context = JSON.stringify([
  c.pairingContextLabel,
  c.environmentId,
  id,
  expiresAt,
  b64(desktop.point),
  state.phone.publicKey,
  decision.kind,
  decision.source,
  decision.ownerId,
  decision.sourceDeviceId,
  decision.targetDeviceId,
  null,
]);
const hello = b64(hmac(bootstrap, context));
const shared = phone.ecdh.computeSecret(desktop.point);
const channel = Buffer.from(hkdfSync("sha256", shared, bootstrap, Buffer.from(context, "utf8"), 32));
const recoveryKey = sha("recovery key");
const envelopeNonce = sha("envelope nonce").subarray(0, 12);
const cipher = createCipheriv("aes-256-gcm", channel, envelopeNonce);
cipher.setAAD(Buffer.from(context, "utf8"));
const sealed = Buffer.concat([cipher.update(recoveryKey), cipher.final(), cipher.getAuthTag()]);

const qr = JSON.stringify({
  v: 2,
  environment: c.environmentId,
  pairId: id,
  desktopPublicKey: b64(desktop.point),
  bootstrap: b64(bootstrap),
  expiresAt,
});

process.stdout.write(
  JSON.stringify(
    {
      now,
      lifetime,
      randomBlocks: [0, 1, 2, 3, 4, 5, 6, 7].map((i) => block(i).toString("hex")),
      signingJwk: signing.jwk,
      signingKey: b64(signing.point),
      desktopJwk: desktop.jwk,
      desktopPublicKey: b64(desktop.point),
      phoneJwk: phone.jwk,
      id,
      token,
      tokenHash: hex(Buffer.from(token, "utf8")),
      bootstrap: b64(bootstrap),
      requestKey: b64(requestKey),
      raw,
      nonce,
      canonical,
      mac: b64(hmac(requestKey, canonical)),
      joinProof: b64(joinProof),
      joinHash: hex(joinProof),
      state,
      context,
      hello,
      channelKey: channel.toString("hex"),
      recoveryKey: b64(recoveryKey),
      envelope: { v: 1, nonce: b64(envelopeNonce), ciphertext: b64(sealed) },
      qr,
    },
    null,
    2,
  ) + "\n",
);
