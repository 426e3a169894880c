// The part of a message a user most likely wants to copy: a one-time code, the single link of a
// short message, or else the whole text.

// A letter, digit or underscore that joins "OTP" into a longer word; CJK characters do not, since
// those scripts write Latin words without spaces ("您的OTP：").
const JOINED = String.raw`(?:(?![\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}])[\p{L}\p{N}_])`;
const KEYWORDS = new RegExp(
  String.raw`验证码|校验码|动态码|一次性密码|verification\s*code|security\s*code|one[- ]time\s*(?:code|password)|(?<!${JOINED})otp(?!${JOINED})`,
  "giu",
);
const CODE = /(?<![\p{L}\p{N}])\d(?:[ \t\u00a0-]*\d){3,7}(?![\p{L}\p{N}])(?![ \t-]+\d)/gu;
const LINK = /https?:\/\/[^\s<>"\u201c\u201d]+/giu;
const TRAILING = /[.,，。;；!！?？、'\u2019]+$/u;
const PAIRS: [string, string][] = [
  ["(", ")"],
  ["[", "]"],
  ["（", "）"],
  ["【", "】"],
];

function count(text: string, char: string): number {
  return text.split(char).length - 1;
}

function oneCode(normalized: string): string | null {
  const codes = new Set<string>();
  for (const keyword of normalized.matchAll(KEYWORDS)) {
    const at = keyword.index ?? 0;
    const window = normalized.slice(Math.max(0, at - 40), at + keyword[0].length + 100);
    for (const code of window.matchAll(CODE)) codes.add(code[0].replace(/\D/g, ""));
  }
  return codes.size === 1 ? [...codes][0] : null;
}

function oneLink(text: string): string | null {
  const found = [...text.matchAll(LINK)];
  if (found.length !== 1) return null;
  const occurrence = found[0][0];
  let link = occurrence.replace(TRAILING, "");
  for (const [open, close] of PAIRS) {
    while (link.endsWith(close) && count(link, close) > count(link, open)) link = link.slice(0, -1);
  }
  const at = found[0].index ?? 0;
  const rest = (text.slice(0, at) + text.slice(at + occurrence.length)).trim();
  if (rest.length > 80 || rest.includes("\n")) return null;
  try {
    return new URL(link).href;
  } catch {
    return null;
  }
}

export function smartExtract(text: string): string {
  const trimmed = text.trim();
  const code = oneCode(trimmed.normalize("NFKC"));
  if (code !== null) return code;
  const link = oneLink(trimmed);
  if (link !== null) return link;
  const tail = /^ong,\s+([a-z][^\n]+)$/i.exec(trimmed);
  if (tail) return tail[1].replace(/\s+(?:\.\.\.|…)$/u, "").trim();
  return trimmed;
}
