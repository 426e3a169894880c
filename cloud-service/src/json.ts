// Bodies as the service reads them from callers: a bound on nesting, checked on the bytes before
// they are decoded, then strict UTF-8, then JSON.parse; so that a hostile body costs one scan of
// its bytes and no tree (nor a recursive walk of one later, in the request log).
export const maxDepth = 64;

const strict = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
const quote = 0x22;
const backslash = 0x5c;

// Whether arrays and objects nest deeper than `limit`; brackets inside strings do not count.
// Every byte that matters is ASCII, and no byte of a UTF-8 sequence is, so the bytes can be
// read as they came. Strings are skipped with indexOf: a part of a megabyte is one string.
export function tooDeep(bytes: Buffer, limit = maxDepth): boolean {
  let depth = 0;
  for (let i = 0; i < bytes.length; i++) {
    const c = bytes[i];
    if (c === quote) {
      let end = i;
      for (;;) {
        end = bytes.indexOf(quote, end + 1);
        if (end < 0) return false; // not JSON; JSON.parse says so
        let slashes = 0;
        while (bytes[end - 1 - slashes] === backslash) slashes++;
        if (slashes % 2 === 0) break;
      }
      i = end;
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > limit) return true;
    } else if (c === 0x5d || c === 0x7d) {
      depth--;
    }
  }
  return false;
}

// `parsed` is undefined when the text is not JSON.
export type JsonBody = { text: string; parsed: unknown } | { refused: "INVALID_UTF8" | "JSON_TOO_DEEP" };

export function readJson(body: Buffer): JsonBody {
  if (tooDeep(body)) return { refused: "JSON_TOO_DEEP" };
  let text: string;
  try {
    text = strict.decode(body);
  } catch {
    return { refused: "INVALID_UTF8" };
  }
  try {
    return { text, parsed: JSON.parse(text) };
  } catch {
    return { text, parsed: undefined };
  }
}
