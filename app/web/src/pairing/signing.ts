// Signed pairing requests: the canonical text, the request key and its MAC. The page, the back
// end and the pairing service build them alike; the labels are build constants.
import { requestLabel, rpcKeyLabel } from "virtual:build-constants";
import { base64urlEncode, hexSha256, utf8, wipe } from "./encoding";

export interface SignedRequest {
  path: string;
  raw: string;
  time: number;
  nonce: string;
  signature: string;
  requestKey: string | null;
}

export function canonicalText(
  environment: string,
  path: string,
  time: number,
  nonce: string,
  rawDigest: string,
): string {
  return JSON.stringify([requestLabel, environment, path, time, nonce, rawDigest]);
}

// SHA-256 over the rpc-key label, one zero byte and the 32-byte signing secret.
export async function deriveRequestKey(crypto: Crypto, secret: Uint8Array): Promise<Uint8Array> {
  const label = utf8(rpcKeyLabel);
  const input = new Uint8Array(label.length + 1 + secret.length);
  input.set(label, 0);
  input.set(secret, label.length + 1);
  try {
    return new Uint8Array(await crypto.subtle.digest("SHA-256", input));
  } finally {
    wipe(input);
  }
}

// The key stays inside WebCrypto: it signs, it cannot be read back.
export function importRequestKey(crypto: Crypto, bytes: Uint8Array): Promise<CryptoKey> {
  return crypto.subtle.importKey("raw", bytes as Uint8Array<ArrayBuffer>, { name: "HMAC", hash: "SHA-256" }, false, [
    "sign",
  ]);
}

export async function mac(crypto: Crypto, key: CryptoKey, canonical: string): Promise<string> {
  return base64urlEncode(await crypto.subtle.sign("HMAC", key, utf8(canonical)));
}

export async function signRequest(
  crypto: Crypto,
  key: CryptoKey,
  environment: string,
  path: string,
  raw: string,
  time: number,
  nonce: string,
): Promise<{ canonical: string; signature: string }> {
  const canonical = canonicalText(environment, path, time, nonce, await hexSha256(crypto, utf8(raw)));
  return { canonical, signature: await mac(crypto, key, canonical) };
}
