// The line icons, read from assets/icons/ when the page is built. Each drawing keeps only its
// inner elements so that the Icon component's own stroke attributes apply to every icon.

const files = import.meta.glob<string>("../assets/icons/*.svg", { query: "?raw", import: "default", eager: true });

function innerMarkup(svg: string): string {
  const open = svg.indexOf(">", svg.indexOf("<svg"));
  const close = svg.lastIndexOf("</svg>");
  return svg
    .slice(open + 1, close)
    .replace(/>\s+</g, "><")
    .trim();
}

const table: Record<string, string> = Object.create(null);
for (const [path, svg] of Object.entries(files)) {
  table[path.slice(path.lastIndexOf("/") + 1, -".svg".length)] = innerMarkup(svg);
}
const aliases: Record<string, string> = { text: "file-text", settings: "settings-2", trash: "trash-2" };

export const FALLBACK_ICON = "file-text";

export function iconNames(): string[] {
  return Object.keys(table).sort();
}

// An own-property lookup only: names come from records (a kind such as "__proto__" must not
// reach the object's prototype) and fall back to the default drawing.
export function iconMarkup(name: string): string {
  const resolved = Object.prototype.hasOwnProperty.call(aliases, name) ? aliases[name] : name;
  return Object.prototype.hasOwnProperty.call(table, resolved) ? table[resolved] : table[FALLBACK_ICON];
}
