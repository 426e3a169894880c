// Names and system labels for the devices that records come from.

const has = (text: string, words: string[]) => {
  const lower = text.toLowerCase();
  return words.some((word) => lower.includes(word));
};

export type DeviceKind = "smartphone" | "tablet" | "laptop" | "monitor";

export function guessDeviceKind(name: string): DeviceKind {
  if (has(name, ["iphone", "ios", "android", "pixel", "phone", "手机"])) return "smartphone";
  if (has(name, ["ipad", "tablet", "平板"])) return "tablet";
  if (has(name, ["macbook", "laptop", "notebook", "thinkpad", "chromebook", "笔记本"])) return "laptop";
  return "monitor";
}

export function guessDeviceSystem(device: string, localDevice: string, localPlatform: string): string {
  if (device === localDevice && localPlatform !== "") return localPlatform;
  if (has(device, ["macbook", "imac", "mac mini", "mac studio", "mac pro"])) return "macOS";
  if (has(device, ["iphone", "ipad"])) return has(device, ["ipad"]) ? "iPadOS" : "iOS";
  if (has(device, ["android", "pixel"])) return "Android";
  return "系统信息未知";
}

export function systemLabel(platform?: string | null, systemVersion?: string | null): string {
  const p = (platform ?? "").toString().trim();
  const v = (systemVersion ?? "").toString().trim();
  const both = `${p} ${v}`;
  if (has(both, ["windows"])) {
    if (has(both, ["server"])) return /Windows Server(?: \d{4})?/i.exec(v)?.[0] ?? "Windows Server";
    return /Windows\s+(?:11|10|8\.1|8|7)\b/i.exec(both)?.[0] ?? "Windows";
  }
  let family: string | null = null;
  if (has(p, ["ios", "iphone", "ipados", "ipad"])) family = has(p, ["ipad"]) ? "iPadOS" : "iOS";
  else if (has(p, ["macos", "mac os", "os x"])) family = "macOS";
  if (family) {
    const number = /\d+(?:\.\d+){0,2}/.exec(v !== "" ? v : p)?.[0];
    return number ? `${family} ${number}` : family;
  }
  if (v !== "") return v;
  if (p !== "") return p;
  return "未知系统";
}
