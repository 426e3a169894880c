// Byte helpers of the pairing protocol: URL-safe base64, random bytes, SHA-256 in hex, UTF-8.
// Framework-free: the WebCrypto object is passed in, so the same code runs in the page and in Node.

const urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both alphabets decode: the phone's side may send standard base64, and the vault check is stored
// in it.
const decodeTable = (() => {
  const table = new Int16Array(128).fill(-1);
  for (let i = 0; i < 64; i++) table[urlAlphabet.charCodeAt(i)] = i;
  table["+".charCodeAt(0)] = 62;
  table["/".charCodeAt(0)] = 63;
  return table;
})();

export const INVALID_ENCODING = "数据编码无效";

function viewOf(bytes: Uint8Array | ArrayBuffer): Uint8Array {
  return bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
}

// Exactly the bytes of the given view (not the rest of its buffer), without padding.
export function base64urlEncode(input: Uint8Array | ArrayBuffer): string {
  const bytes = viewOf(input);
  let out = "";
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += urlAlphabet[n >> 18] + urlAlphabet[(n >> 12) & 63] + urlAlphabet[(n >> 6) & 63] + urlAlphabet[n & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    out += urlAlphabet[n >> 18] + urlAlphabet[(n >> 12) & 63];
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += urlAlphabet[n >> 18] + urlAlphabet[(n >> 12) & 63] + urlAlphabet[(n >> 6) & 63];
  }
  return out;
}

// URL-safe or standard alphabet, with canonical padding or none; anything else is refused.
export function base64urlDecode(text: string): Uint8Array {
  if (typeof text !== "string") throw new Error(INVALID_ENCODING);
  let body = text;
  const pad = text.length - text.replace(/=+$/, "").length;
  if (pad > 0) {
    if (pad > 2 || text.length % 4 !== 0) throw new Error(INVALID_ENCODING);
    body = text.slice(0, text.length - pad);
  }
  if (body.length % 4 === 1) throw new Error(INVALID_ENCODING);
  if (pad > 0 && (body.length + pad) % 4 !== 0) throw new Error(INVALID_ENCODING);
  const out = new Uint8Array(Math.floor((body.length * 3) / 4));
  let bits = 0;
  let value = 0;
  let o = 0;
  for (let i = 0; i < body.length; i++) {
    const code = body.charCodeAt(i);
    const digit = code < 128 ? decodeTable[code] : -1;
    if (digit < 0) throw new Error(INVALID_ENCODING);
    value = ((value << 6) | digit) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (value >> bits) & 0xff;
    }
  }
  return out;
}

export function random32(crypto: Crypto): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(32));
}

export function utf8(text: string): Uint8Array<ArrayBuffer> {
  return new TextEncoder().encode(text) as Uint8Array<ArrayBuffer>;
}

export function fromUtf8(bytes: Uint8Array | ArrayBuffer): string {
  return new TextDecoder("utf-8", { fatal: true }).decode(viewOf(bytes));
}

export async function hexSha256(crypto: Crypto, bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
  let hex = "";
  for (const b of digest) hex += b.toString(16).padStart(2, "0");
  return hex;
}

export function wipe(bytes: Uint8Array | null | undefined): void {
  bytes?.fill(0);
}
