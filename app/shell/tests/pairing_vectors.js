// Run by WebDriver inside the program's web view (an asynchronous script): the pairing
// cryptography the page relies on, computed with the web view's own crypto.subtle from the fixed
// inputs of the page's vector file. `vectors` and `constants` are prepended by the test; the
// answer holds each computed value under the vector's name, or {error} when a step threw.
const done = arguments[arguments.length - 1];
const subtle = crypto.subtle;
const utf8 = (text) => new TextEncoder().encode(text);
const fromB64url = (text) => Uint8Array.from(atob(text.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0));
const b64url = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer))).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
const sha256 = (bytes) => subtle.digest("SHA-256", bytes);
const hmac = async (key, text) => {
  const imported = await subtle.importKey("raw", key, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  return subtle.sign("HMAC", imported, utf8(text));
};

(async () => {
  const out = {};
  const environment = constants.environmentId;

  // Fresh pairs as a session makes them: the exchange pair cannot be exported but its public
  // half still exports raw; the signing pair's JWK carries "d".
  const exchange = await subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
  const raw = new Uint8Array(await subtle.exportKey("raw", exchange.publicKey));
  out.generatedRaw = raw.length === 65 && raw[0] === 4;
  out.exchangePrivateExportable = await subtle.exportKey("jwk", exchange.privateKey).then(() => true, () => false);
  const signingPair = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
  out.generatedD = fromB64url((await subtle.exportKey("jwk", signingPair.privateKey)).d).length === 32;

  // The fixed signing key: its raw public half, its "d" back out of JWK, the request key and MAC.
  const signing = await subtle.importKey("jwk", vectors.signingJwk, { name: "ECDSA", namedCurve: "P-256" }, true, ["sign"]);
  const signingPublic = await subtle.importKey("jwk", { ...vectors.signingJwk, d: undefined }, { name: "ECDSA", namedCurve: "P-256" }, true, ["verify"]);
  out.signingKey = b64url(await subtle.exportKey("raw", signingPublic));
  const d = fromB64url((await subtle.exportKey("jwk", signing)).d);
  const label = utf8(constants.rpcKeyLabel);
  const keyInput = new Uint8Array(label.length + 1 + d.length);
  keyInput.set(label, 0);
  keyInput.set(d, label.length + 1);
  const requestKey = new Uint8Array(await sha256(keyInput));
  out.requestKey = b64url(requestKey);
  out.canonical = JSON.stringify([constants.requestLabel, environment, "/pair/state", vectors.now, vectors.nonce, hex(await sha256(utf8(vectors.raw)))]);
  out.mac = b64url(await hmac(requestKey, out.canonical));
  out.tokenHash = hex(await sha256(utf8(vectors.token)));

  // Join proof, context (missing members as null), hello.
  const bootstrap = fromB64url(vectors.bootstrap);
  const proof = await hmac(bootstrap, constants.joinLabel);
  out.joinProof = b64url(proof);
  out.joinHash = hex(await sha256(proof));
  const s = vectors.state;
  const or = (v) => (v === undefined ? null : v);
  out.context = JSON.stringify([
    constants.pairingContextLabel, environment, vectors.id, or(s.expiresAt), vectors.desktopPublicKey, or(s.phone.publicKey),
    or(s.decision.kind), or(s.decision.source), or(s.decision.ownerId), or(s.decision.sourceDeviceId), or(s.decision.targetDeviceId), or(s.decision.targetOwnerId),
  ]);
  out.hello = b64url(await hmac(bootstrap, out.context));

  // The channel: ECDH of the desktop's key with the phone's raw point, HKDF (salt: the QR secret,
  // info: the context), AES-GCM opening the committed envelope with the context as AAD.
  const desktop = await subtle.importKey("jwk", vectors.desktopJwk, { name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
  const desktopPublic = await subtle.importKey("jwk", { ...vectors.desktopJwk, d: undefined }, { name: "ECDH", namedCurve: "P-256" }, true, []);
  out.desktopPublicKey = b64url(await subtle.exportKey("raw", desktopPublic));
  const phone = await subtle.importKey("raw", fromB64url(s.phone.publicKey), { name: "ECDH", namedCurve: "P-256" }, false, []);
  const bits = await subtle.deriveBits({ name: "ECDH", public: phone }, desktop, 256);
  const material = await subtle.importKey("raw", bits, "HKDF", false, ["deriveKey"]);
  const channel = await subtle.deriveKey({ name: "HKDF", hash: "SHA-256", salt: bootstrap, info: utf8(out.context) }, material, { name: "AES-GCM", length: 256 }, true, ["encrypt", "decrypt"]);
  out.channelKey = hex(await subtle.exportKey("raw", channel));
  const opened = await subtle.decrypt(
    { name: "AES-GCM", iv: fromB64url(vectors.envelope.nonce), additionalData: utf8(out.context) },
    channel,
    fromB64url(vectors.envelope.ciphertext),
  );
  out.recoveryKey = b64url(opened);
  const resealed = await subtle.encrypt({ name: "AES-GCM", iv: fromB64url(vectors.envelope.nonce), additionalData: utf8(out.context) }, channel, opened);
  out.envelopeCiphertext = b64url(resealed);

  out.qr = JSON.stringify({ v: 2, environment, pairId: vectors.id, desktopPublicKey: out.desktopPublicKey, bootstrap: vectors.bootstrap, expiresAt: s.expiresAt });
  out.secure = window.isSecureContext;
  return out;
})().then(done, (error) => done({ error: String(error && error.message ? error.message : error) }));
